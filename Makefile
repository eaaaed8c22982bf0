# The two commands of the README:
#   make quickstart   set everything up, then build a small real training result and predict
#   make test         set everything up, then run the test suite
# Both create the virtual environment (.venv) with the pinned dependencies, build the
# extension modules in place (into orbilux/) and install the package into .venv as that
# in-place build (an editable install), so a fresh checkout needs nothing else and
# .venv/bin/python imports orbilux from any folder.

PYTHON ?= python3.11
VENV   ?= .venv
VPY    := $(VENV)/bin/python
BUILD  ?= _build/inplace
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: quickstart test sanitize matrix build compile venv bench clean

quickstart: build
	$(VPY) examples/quickstart.py

test: build
	$(VPY) -m pytest -q -n $(JOBS) tests

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of every
# module and of the test-only modules (so the kernels' direct edge cases and the runtime's
# argument checks run instrumented too). The instrumented modules are installed into a
# copy of the source tree under $(SANITIZE), never over the in-place modules, and the suite
# runs from that copy. The interpreter is not instrumented, so the sanitizer runtimes are
# preloaded into it (and so into every interpreter the tests start). CPython keeps memory
# for the life of the process: leak detection is off. Any report ends the process that met
# it, which fails the run.
# pytest's fault handler stays off: it would take a SIGSEGV before AddressSanitizer prints
# where the fault is.
# The slow tests and those marked own_build build modules anew with the ordinary build, in
# whose code the sanitizers see nothing (under them only the compilers run slower): they run
# in `make test` only.
SANITIZE     ?= _build/sanitize
SAN_TREE     := $(SANITIZE)/tree
# -O1 with line tables: instrumented code compiles in half the time of -O2 -g (on two cores
# the build took as long as the suite), and the reports keep their files and lines.
SAN_OPT      ?= -O1 -g1 -DNDEBUG
# The differential tables take one seed here: every seed runs the same code paths, which
# is what the sanitizers check; `make test` compares the values of all of them.
SAN_SEEDS    ?= 0
SAN_PRELOAD   = $(shell $${CXX:-c++} -print-file-name=libasan.so) $(shell $${CXX:-c++} -print-file-name=libubsan.so)
SAN_ENV       = LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc ORBX_TABLE_SEEDS="$(SAN_SEEDS)" \
                ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_odr_violation=0 \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Copies the checkout's sources (no git data, environments, builds or built modules) into $(1).
copy_tree = tar -cf - --exclude=./.git --exclude=./$(VENV) --exclude=./_build --exclude=./build --exclude=./dist \
	    --exclude='*.so' --exclude=__pycache__ --exclude=.pytest_cache --exclude=./tests/.artifacts \
	    --exclude=./quickstart_out . | tar -xf - -C $(1)

sanitize: venv
	$(VPY) -m cmake -S . -B $(SANITIZE)/build -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SAN_OPT)" \
	    -DORBX_INPLACE=ON -DORBX_SANITIZE=ON -DORBX_PROBES=ON \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) > /dev/null
	$(VPY) -m cmake --build $(SANITIZE)/build -j $(JOBS)
	rm -rf $(SAN_TREE) && mkdir -p $(SAN_TREE)
	$(call copy_tree,$(SAN_TREE))
	$(VPY) -m cmake --install $(SANITIZE)/build --prefix $(SAN_TREE) > /dev/null
	cd $(SAN_TREE) && $(SAN_ENV) $(abspath $(VPY)) -m pytest -q -p no:cacheprovider -p no:faulthandler -n $(JOBS) -m 'not slow and not own_build' tests

# Every interpreter the packaging supports, each pyenv's newest CPython of that version
# (under $(PYENV_ROOT)/versions/): a copy of the checkout per interpreter in
# $(MATRIX)/<version>/tree (modules built for one interpreter never meet another's in
# orbilux/), where `make test` runs with that interpreter, its own environment
# ($(MATRIX)/<version>/venv) and build folder. Every interpreter runs even when an earlier
# one fails; the target fails then, after a line per interpreter with its suite's result.
MATRIX_VERSIONS ?= 3.8 3.9 3.10 3.11
MATRIX          ?= _build/matrix
PYENV_ROOT      ?= $(HOME)/.pyenv
pyenv_python     = ls -d $(PYENV_ROOT)/versions/$(1).*/bin/python$(1) 2>/dev/null | sort -V | tail -n 1

matrix:
	@missing=; for v in $(MATRIX_VERSIONS); do \
	    [ -n "$$($(call pyenv_python,$$v))" ] || missing="$$missing $$v"; \
	done; \
	[ -z "$$missing" ] || { echo "make matrix: CPython$$missing not found under $(PYENV_ROOT)/versions/" \
	    "(install with: pyenv install <version>)"; exit 1; }
	@for v in $(MATRIX_VERSIONS); do \
	    py=$$($(call pyenv_python,$$v)); dir=$(abspath $(MATRIX))/$$v; \
	    echo "=== CPython $$v: $$py"; \
	    rm -rf $$dir/tree && mkdir -p $$dir/tree && $(call copy_tree,$$dir/tree) || exit 1; \
	    { $(MAKE) --no-print-directory -C $$dir/tree test PYTHON=$$py VENV=$$dir/venv BUILD=$$dir/build \
	        JOBS=$(JOBS); echo $$? > $$dir/status; } 2>&1 | tee $$dir/test.log; \
	done; \
	status=0; echo "=== make matrix"; for v in $(MATRIX_VERSIONS); do \
	    dir=$(abspath $(MATRIX))/$$v; \
	    result=$$(grep -E '^=*[ ]*[0-9]+ (passed|failed)|^=*[ ]*[0-9]+ error' $$dir/test.log | tail -n 1); \
	    if [ "$$(cat $$dir/status)" = 0 ]; then echo "CPython $$v: $$result"; \
	    else status=1; echo "CPython $$v: FAILED (make test exit $$(cat $$dir/status)) $$result; log: $$dir/test.log"; fi; \
	done; exit $$status

build: venv
	$(MAKE) compile

# Configure, compile and install the modules into orbilux/ (the venv must exist), and the
# test-only modules into tests/native/.
compile:
	$(VPY) -m cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DCMAKE_BUILD_TYPE=Release -DORBX_INPLACE=ON -DORBX_PROBES=ON \
	    -DPython_EXECUTABLE=$(abspath $(VPY)) \
	    -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir) > /dev/null
	$(VPY) -m cmake --build $(BUILD) -j $(JOBS)
	$(VPY) -m cmake --install $(BUILD) --prefix . > /dev/null

venv: $(VENV)/.installed $(VENV)/.editable

$(VENV)/.installed: requirements.txt requirements-build.txt
	@command -v $(PYTHON) >/dev/null 2>&1 || { echo "$(PYTHON) not found: set PYTHON=/path/to/python3.11"; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-build.txt -r requirements.txt
	touch $@

# Only the checkout goes on the search path (after PYTHONPATH, so another checkout named
# there still wins); the modules are the ones `make compile` leaves in orbilux/.
$(VENV)/.editable: $(VENV)/.installed pyproject.toml
	$(VPY) -m pip install -q --no-build-isolation --no-deps --no-index -e .
	touch $@

bench: build
	for f in benchmarks/*.py; do $(VPY) $$f || exit 1; done

clean:
	rm -rf _build
	find orbilux tests/native -name '*.so' -delete
