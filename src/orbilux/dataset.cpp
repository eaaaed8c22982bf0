// Public datasets: `load_dataset(name)` fetches a dataset's JSON metadata and its CSV file
// from the platform's HTTPS endpoint.
#include "orbilux/main.hpp"

#include <string>

#ifndef ORBX_DATASET_HOST
#error "ORBX_DATASET_HOST (host[:port] of the public-dataset endpoint) must be set by the build"
#endif

namespace orbilux_main {

namespace {

using orbx::Args;
using orbx::Param;

// The endpoint's host is fixed when the package is built (CMake cache variable
// ORBX_DATASET_HOST); scheme and path are part of the protocol.
constexpr const char *kPrefix = "https://" ORBX_DATASET_HOST "/dataset/public/";

// Seconds a request may wait for a connection or for data before it counts as failed.
constexpr double kRequestTimeout = 60.0;

using orbx::add;
using orbx::checked;
py::object add(py::handle a, const char *b) { return add(a, py::str(b)); }

bool equals(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) orbx::rethrow();
    return eq == 1;
}

py::object text_of(py::handle o) { return checked(PyObject_Str(o.ptr())); }

// Response hook: a redirect is followed only to an https:// address, resolved against the
// address that answered as requests resolves it. Anywhere else (plain http://, another
// scheme) would drop TLS, so the request fails before the target is asked for anything.
py::object refuse_redirect_off_https(py::object response, const py::kwargs &) {
    if (!orbx::truthy(response.attr("is_redirect"))) return py::none();
    py::object parse = py::module_::import("urllib.parse");
    py::object target =
        parse.attr("urljoin")(response.attr("url"), response.attr("headers")[py::str("location")]);
    if (py::object(parse.attr("urlsplit")(target).attr("scheme")).equal(py::str("https"))) return py::none();
    response.attr("close")();
    py::object refused = py::module_::import("requests").attr("exceptions").attr("InvalidSchema");
    orbx::raise(refused.ptr(), "redirect to %R refused: only https:// addresses are followed", target.ptr());
}

// Certificates are verified (requests' default) on every hop, and requests' own bound on
// the number of redirects applies.
py::object get(const py::object &requests, py::handle url) {
    py::dict hooks;
    hooks["response"] = py::cpp_function(refuse_redirect_off_https);
    return requests.attr("get")(url, py::arg("timeout") = kRequestTimeout, py::arg("hooks") = hooks);
}

// The name goes into the request path: anything that could make it more (or less) than
// one path segment would change which resource of the host is requested.
void check_name_segment(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return;  // the address joins below raise their own error
    PyObject *s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool ok = n > 0 && PyUnicode_CompareWithASCIIString(s, ".") != 0 &&
              PyUnicode_CompareWithASCIIString(s, "..") != 0;
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == '?' || c == '#' ||
            c == '%')
            ok = false;
    }
    if (!ok)
        orbx::raise(PyExc_ValueError,
                    "invalid dataset name %R: a dataset name is one path segment, not empty, "
                    "'.' or '..', without '/', '\\', '?', '#', '%%' or control characters",
                    s);
}

[[noreturn]] void raise_unbound(const char *local) {
    orbx::raise(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", local);
}

// Prints "Error: <error>" for an error that `except Exception` would catch; anything
// else (KeyboardInterrupt, SystemExit) goes on.
void report_caught(py::error_already_set &e) {
    if (!orbx::is_exception_subclass(e)) throw;
    orbx::print(add(py::str("Error: "), text_of(e.value())));
}

py::object init(const Args &a) {
    py::handle self = a[0];
    self.attr("prefix") = py::str(kPrefix);
    self.attr("name") = a[1];
    self.attr("get_meta_data")();
    self.attr("get_real_data")();
    return py::none();
}

py::object get_meta_data(const Args &a) {
    py::handle self = a[0];
    py::object json = py::module_::import("json");
    py::object requests = py::module_::import("requests");
    py::object name = self.attr("name");
    check_name_segment(name);
    py::object json_name = add(name, ".json");
    py::object meta_url = add(add(add(self.attr("prefix"), self.attr("name")), "/"), json_name);

    py::object json_data;
    try {
        py::object response = get(requests, meta_url);
        response.attr("encoding") = "utf-8";
        orbx::print(add(add(py::str("starting request "), meta_url), " ..."));
        py::object status = response.attr("status_code");
        if (equals(status, py::int_(200)))
            json_data = json.attr("loads")(response.attr("text"));
        else
            orbx::raise(PyExc_Exception, "Error: Unable to fetch data. Status code: %S", status.ptr());
    } catch (py::error_already_set &e) {
        report_caught(e);
    }
    if (!json_data) raise_unbound("json_data");
    self.attr("description") = json_data[py::str("description")];
    self.attr("data_type") = json_data[py::str("data_type")];
    self.attr("suffix") = json_data[py::str("suffix")];
    return py::none();
}

py::object get_real_data(const Args &a) {
    py::handle self = a[0];
    py::object data_type = self.attr("data_type");
    if (!equals(data_type, py::str("dataframe")))
        orbx::raise(PyExc_Exception, "opening files in %S format is not supported currently", data_type.ptr());
    self.attr("data") = self.attr("get_dataframe")();
    return py::none();
}

py::object get_dataframe(const Args &a) {
    py::handle self = a[0];
    py::object requests = py::module_::import("requests");
    py::object StringIO = orbx::import_from("io", "StringIO");
    py::object pd = orbx::pandas();
    py::object name = self.attr("name");
    check_name_segment(name);
    py::object data_name = add(add(name, "."), self.attr("suffix"));
    py::object data_url = add(add(add(self.attr("prefix"), self.attr("name")), "/"), data_name);

    py::object suffix = self.attr("suffix");
    if (!equals(suffix, py::str("csv")))
        orbx::raise(PyExc_Exception, "opening files in %S suffix is not supported currently", suffix.ptr());
    py::object data;
    try {
        orbx::print(add(add(py::str("starting request "), data_url), " ..."));
        py::object response = get(requests, data_url);
        py::object status = response.attr("status_code");
        if (equals(status, py::int_(200))) {
            // The files are UTF-8 whatever charset the server declares.
            response.attr("encoding") = "utf-8";
            data = pd.attr("read_csv")(StringIO(response.attr("text")));
        } else {
            orbx::print(add(py::str("Error: Unable to fetch data. Status code: "), text_of(status)));
        }
    } catch (py::error_already_set &e) {
        report_caught(e);
    }
    if (!data) raise_unbound("data");
    return data;
}

py::object to_str(const Args &a) {
    py::handle self = a[0];
    py::dict d;
    d["name"] = self.attr("name");
    d["url"] = self.attr("prefix");
    d["description"] = self.attr("description");
    d["data_type"] = self.attr("data_type");
    d["data"] = self.attr("data");
    return text_of(d);
}

}  // namespace

py::object make_load_dataset_class(orbx::Binder &b) {
    const char *cls = "load_dataset";
    py::dict ns;
    const std::string init_doc = method_doc({"初始化 load_dataset 类的实例。", "", "Args:",
                                             "    name (str): 数据集的名称。", "",
                                             "这个初始化方法设置数据集的名称，获取元数据和真实数据。"});
    b.method(ns, cls, "__init__", {"self", Param("name").str()}, init, init_doc.c_str());
    const std::string meta_doc =
        method_doc({"从预设的URL获取并解析数据集的元数据。", "",
                    "此方法会请求一个JSON文件，包含了数据集的描述、数据类型和文件后缀。",
                    "如请求失败或解析出错，会打印相应的错误信息。"});
    b.method(ns, cls, "get_meta_data", {"self"}, get_meta_data, meta_doc.c_str());
    const std::string real_doc = method_doc({"根据元数据中定义的数据类型获取实际的数据。", "",
                                             "当前仅支持从 'dataframe' 类型的数据源中获取数据。",
                                             "如果数据类型不受支持，将抛出异常。"});
    b.method(ns, cls, "get_real_data", {"self"}, get_real_data, real_doc.c_str());
    const std::string frame_doc =
        method_doc({"从远程URL获取DataFrame格式的数据。", "",
                    "方法会尝试从给定的URL下载CSV格式的数据，并将其转换为DataFrame。",
                    "如果请求失败或数据格式不受支持，会打印相应的错误信息并抛出异常。", "", "Returns:",
                    "    pd.DataFrame: 加载的数据集。"});
    b.method(ns, cls, "get_dataframe", {"self"}, get_dataframe, frame_doc.c_str(), "pd.DataFrame");
    const std::string str_doc = method_doc({"返回类实例的字符串表示。", "",
                                            "提供关于数据集的基本信息，包括名称、URL、描述、数据类型等。", "",
                                            "Returns:", "    str: 类实例的字符串表示。"});
    b.method(ns, cls, "__str__", {"self"}, to_str, str_doc.c_str(), "str");
    return b.make_class(cls, ns);
}

}  // namespace orbilux_main
