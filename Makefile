# make run   - build, then start the MCP server over stdio
# make test  - build, then run the whole test suite
# make bench - build, then run the benchmarks
SHELL := /bin/bash
.ONESHELL:
.SILENT:
.SHELLFLAGS := -euo pipefail -c

VENV := .venv
VPY := $(VENV)/bin/python
APT_PKGS := libxml2-dev libpcre2-dev libzip-dev zlib1g-dev pkg-config g++
# The first python3.12 that actually runs: pyenv's own builds, then PATH.
PYTHON312 := $(shell for p in $$(ls -d $$HOME/.pyenv/versions/3.12*/bin/python3.12 2>/dev/null | sort -rV) $$(command -v python3.12); do $$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && { echo $$p; break; }; done)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: run test bench build venv sysdeps clean

run: build
	exec $(VENV)/bin/velquin

test: build
	$(VENV)/bin/pytest -q -p no:cacheprovider

bench: build
	for b in bench/*.py; do echo "== $$b"; $(VPY) $$b; done

# Build and install talk on standard error: `make run` hands standard output to
# the server, whose MCP stream must carry nothing else.
build: venv
	exec 1>&2
	start=$$(date +%s.%N)
	$(VPY) -m pip install -q --no-build-isolation --no-deps .
	end=$$(date +%s.%N)
	printf 'build and install: %.1f s\n' "$$(echo "$$end - $$start" | bc)"

venv: $(VENV)/.stamp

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

$(VENV)/.stamp: pyproject.toml | sysdeps
	exec 1>&2
	[ -n "$(PYTHON312)" ] || { echo "python3.12 not found (PATH or ~/.pyenv)" >&2; exit 1; }
	[ -x $(VPY) ] || $(PYTHON312) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	deps=$$($(VPY) -c 'import tomllib; d = tomllib.load(open("pyproject.toml", "rb")); print("\n".join(d["build-system"]["requires"] + d["project"]["dependencies"] + d["project"]["optional-dependencies"]["test"]))')
	mapfile -t reqs <<< "$$deps"
	$(VPY) -m pip install -q "$${reqs[@]}" cmake ninja
	touch $@

clean:
	rm -rf build $(VENV)
