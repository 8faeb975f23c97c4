# Developer commands. Every target does its own set-up; BUILD can be pointed
# elsewhere so that several builds can run side by side.
R       ?= R
RSCRIPT ?= Rscript
BUILD   ?= build
LIB     := $(BUILD)/lib
STAGE   := $(BUILD)/pkg
FILTER  ?=
# Extra R CMD INSTALL flags, e.g. --no-test-load for a sanitized build.
INSTALL_OPTS ?=
# Sources compiled side by side (the machine's cores, at most 8).
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

export R_LIBS := $(abspath $(LIB))$(if $(R_LIBS),:$(R_LIBS))

.PHONY: install test demo bench bench-peers check sanitize valgrind gctorture test-locales clean

# Installs from a staged copy so that object files never land in the work
# tree; objects are kept between runs and dropped when a header changes.
install:
	@mkdir -p $(LIB) $(STAGE)
	@find $(STAGE) -type f ! -name '*.o' -delete
	@tar -c --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' . | tar -x -C $(STAGE)
	@for o in $(STAGE)/src/*.o; do \
	  [ -e "$$o" ] || continue; \
	  stem=$${o%.o}; \
	  if ! ls "$$stem".c* >/dev/null 2>&1 || [ -n "$$(find src -name '*.h' -newer "$$o")" ]; then rm -f "$$o"; fi; \
	done
	@MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch $(INSTALL_OPTS) --library=$(LIB) $(STAGE) > $(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }

# tools/setup.sh installs (or names) what is missing before anything builds.
test:
	@tools/setup.sh test
	@$(MAKE) --no-print-directory install
	@$(RSCRIPT) tools/run-tests.R "$(FILTER)"

demo:
	@tools/setup.sh bench
	@$(MAKE) --no-print-directory install
	@BUILD=$(BUILD) $(RSCRIPT) tools/demo.R

bench:
	@tools/setup.sh bench
	@$(MAKE) --no-print-directory install
	@BUILD=$(BUILD) $(RSCRIPT) bench/run.R "$(FILTER)"

# DBI and duckdb from the repositories R is configured with, built into a
# library of their own that bench and demo add when it exists (~10 minutes).
bench-peers:
	@MAKEFLAGS=-j$$(nproc 2>/dev/null || echo 2) $(RSCRIPT) tools/install-peers.R $(BUILD)/peers-lib

# The gate has run the suite's gctorture and interrupt passes by the time it
# checks; set KORVANE_CHECK_ALL=1 to run them under the check as well.
check:
	@mkdir -p $(BUILD)/check
	@cd $(BUILD)/check && rm -f korvane_*.tar.gz && $(R) CMD build $(CURDIR) && \
	  $(if $(KORVANE_CHECK_ALL),,KORVANE_SKIP_GCTORTURE=1 KORVANE_SKIP_INTERRUPTS=1 KORVANE_SHORT_SWEEPS=1) \
	  MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual korvane_*.tar.gz

# The reliability gate (README, "Reliability"). Each accepts FILTER.
sanitize:
	@tools/sanitize.sh $(BUILD)/asan "$(FILTER)"

valgrind: install
	@BUILD=$(BUILD) tools/valgrind.sh "$(FILTER)"

gctorture: install
	@$(RSCRIPT) tools/run-tests.R "$(if $(FILTER),$(FILTER),gctorture)"

test-locales: install
	@BUILD=$(BUILD) tools/test-locales.sh "$(FILTER)"

clean:
	rm -rf $(BUILD)

fuzz:
	@tools/fuzz/run.sh pair $(FUZZ_SECONDS) && tools/fuzz/run.sh delimited $(FUZZ_SECONDS)
