// Label coding of user data with the encoders that training fitted.
#include "orbilux/client.hpp"

namespace orbilux_main {
namespace client {

namespace {

const char *kNotEncoded = "所选的列名在训练过程中并未进行编码。";

// The key of the encoder to use: a column's own name, or the name given with a table.
// Raises what the caller must see: the kind error, the missing name, the missing key.
py::object encoder_key(py::handle self, py::handle X, py::handle feature_name, const char *missing_name_msg) {
    py::object pd = global("pd");
    py::object key;
    if (is_instance(X, pd.attr("Series"))) {
        key = X.attr("name");
    } else if (is_instance(X, pd.attr("DataFrame"))) {
        orbx::check_assert(!feature_name.is_none(), missing_name_msg);
        key = py::reinterpret_borrow<py::object>(feature_name);
    } else {
        orbx::raise(PyExc_TypeError, py::str("暂不支持该数据类型。"));
    }
    if (!contains(self.attr("lec_record_dt").attr("keys")(), key)) orbx::raise(PyExc_IndexError, py::str(kNotEncoded));
    return key;
}

// Runs `body`; an error that `except Exception` catches is printed after `message` and
// the result is None.
py::object guarded(const char *message, const std::function<py::object()> &body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!orbx::is_exception_subclass(e)) throw;
        orbx::print(py::str(message) + py::str(e.value()));
        return py::none();
    }
}

}  // namespace

py::object labelencode(const Args &a) {
    py::handle self = a[0], X = a[1], feature_name = a[2];
    py::object key = encoder_key(self, X, feature_name, "你输入的数据类型是DataFrame，请指定要进行编码的特征名。");
    bool series = is_instance(X, global("pd").attr("Series"));
    return guarded("编码出错，请确认输入是否正确：", [&]() -> py::object {
        py::object transform = self.attr("lec_record_dt")[key].attr("transform");
        py::object values = series ? py::reinterpret_borrow<py::object>(X) : X[key];
        py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        py::object codes = transform(values.attr("fillna")("na").attr("astype")(str_type));
        return global("pd").attr("Series")(codes, py::arg("dtype") = "int");
    });
}

py::object labeldecode(const Args &a) {
    py::handle self = a[0], X = a[1], feature_name = a[2];
    py::object key = encoder_key(self, X, feature_name, "你输入的数据类型是DataFrame，请指定要进行解码的特征名。");
    bool series = is_instance(X, global("pd").attr("Series"));
    return guarded("解码出错，请确认输入是否正确：", [&]() -> py::object {
        py::object Series = global("pd").attr("Series");
        py::object values = series ? py::reinterpret_borrow<py::object>(X) : X[key];
        py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
        return Series(self.attr("lec_record_dt")[key].attr("inverse_transform")(values.attr("astype")(int_type)));
    });
}

}  // namespace client
}  // namespace orbilux_main
