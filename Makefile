# make run   - build, then start the MCP server over stdio
# make test  - build, then run the whole test suite
# make bench - build, then run the benchmarks
SHELL := /bin/bash
.ONESHELL:
.SILENT:
.SHELLFLAGS := -euo pipefail -c

# Two environments: .venv is what `make run` serves from and holds the runtime
# dependencies only (what a user's installation holds); .venv-test adds the
# build tools and the test packages, and builds the wheel both install.
VENV := .venv
VPY := $(VENV)/bin/python
TVENV := .venv-test
TPY := $(TVENV)/bin/python
WHEELS := build/wheel
APT_PKGS := libxml2-dev libpcre2-dev libzip-dev liblzma-dev zlib1g-dev pkg-config g++
# The first python3.12 that actually runs: pyenv's own builds (under
# $PYENV_ROOT when it is set, then ~/.pyenv), newest first, then PATH.
PYTHON312 := $(shell for p in $$(for root in $${PYENV_ROOT:-} $$HOME/.pyenv; do ls -d $$root/versions/3.12*/bin/python3.12 2>/dev/null | sort -rV; done) $$(command -v python3.12); do $$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && { echo $$p; break; }; done)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: run test bench build notice venv sysdeps clean

run: build
	exec $(VENV)/bin/velquin

test: build
	$(TVENV)/bin/pytest -q -p no:cacheprovider

bench: build
	for b in bench/*.py; do echo "== $$b"; $(TPY) $$b; done

# Build and install talk on standard error: `make run` hands standard output to
# the server, whose MCP stream must carry nothing else. Of the build's own
# output a person sees ninja's progress lines ("[12/120] Building CXX object
# ..."); the whole of it goes to $(BUILD_LOG), and when the build fails, the
# compiler's errors (ninja's FAILED: section) or else the log's end are shown.
BUILD_LOG := build/build.log
build: notice venv
	exec 1>&2
	start=$$(date +%s.%N)
	rm -rf $(WHEELS)
	mkdir -p $(dir $(BUILD_LOG))
	if ! $(TPY) -m pip wheel -v --no-build-isolation --no-deps -w $(WHEELS) . 2>&1 | tee $(BUILD_LOG) \
	     | sed -nu 's/^ *\(\[[0-9]*\/[0-9]*\] \)/\1/p'; then
	  echo "velquin: the build failed; its whole output is in $(BUILD_LOG)"
	  if grep -q '^ *FAILED: ' $(BUILD_LOG); then
	    awk '/^ *FAILED: / { on = 1 } on && n++ < 200 { sub(/^  /, ""); print } on && /^ *ninja: build stopped/ { exit }' $(BUILD_LOG)
	  else
	    tail -n 60 $(BUILD_LOG)
	  fi
	  exit 1
	fi
	for py in $(TPY) $(VPY); do $$py -m pip install -q --no-deps --force-reinstall $(WHEELS)/*.whl; done
	end=$$(date +%s.%N)
	printf 'build and install: %.1f s\n' "$$(echo "$$end - $$start" | bc)"

# One line before a build that compiles: a first build sets up both environments
# (silent for a minute or two) and compiles every module; a later one compiles
# what changed (ninja's dry run counts the steps). Nothing to compile, nothing
# said. The compiling itself shows its progress (build, above).
notice:
	exec 1>&2
	bdir=""
	for d in build/cp312-*/; do if [ -f "$$d/build.ninja" ]; then bdir=$$d; fi; done
	if [ ! -f $(VENV)/.stamp ] || [ ! -f $(TVENV)/.stamp ] || [ -z "$$bdir" ]; then
	  echo "velquin: first build: setting up $(VENV) and $(TVENV), then compiling the C++ extension modules; this takes several minutes, and the compiler's progress shows as it goes"
	elif steps=$$($(TVENV)/bin/ninja -C "$$bdir" -n 2>/dev/null | grep -c '^\[') && [ "$$steps" -gt 0 ]; then
	  echo "velquin: compiling the C++ extension modules (build steps to run: $$steps); this can take minutes"
	fi

venv: $(VENV)/.stamp $(TVENV)/.stamp

sysdeps:
	exec 1>&2
	missing=""
	for p in $(APT_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done
	command -v bc >/dev/null || missing="$$missing bc"
	if [ -n "$$missing" ]; then
	  echo "installing:$$missing"
	  $(SUDO) apt-get update -qq
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing >/dev/null
	fi

# `python3.12 -m venv`, then pip itself brought up to date.
define new_venv
[ -n "$(PYTHON312)" ] || { echo "python3.12 not found (\$$PYENV_ROOT, ~/.pyenv or PATH)" >&2; exit 1; }
[ -x $(1)/bin/python ] || $(PYTHON312) -m venv $(1)
$(1)/bin/python -m pip install -q --upgrade pip
endef

# The runtime dependencies, then build requirements and test extras, as pyproject lists them.
REQS = $(PYTHON312) -c 'import sys, tomllib; d = tomllib.load(open("pyproject.toml", "rb")); print("\n".join(sum((d["build-system"]["requires"] if k == "build" else d["project"]["dependencies"] if k == "run" else d["project"]["optional-dependencies"][k] for k in sys.argv[1:]), [])))'

$(VENV)/.stamp: pyproject.toml | sysdeps
	exec 1>&2
	$(call new_venv,$(VENV))
	mapfile -t reqs < <($(REQS) run)
	$(VPY) -m pip install -q "$${reqs[@]}"
	touch $@

$(TVENV)/.stamp: pyproject.toml | sysdeps
	exec 1>&2
	$(call new_venv,$(TVENV))
	mapfile -t reqs < <($(REQS) build run test)
	$(TPY) -m pip install -q "$${reqs[@]}" cmake ninja
	touch $@

clean:
	rm -rf build $(VENV) $(TVENV)
