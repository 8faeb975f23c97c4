# Developer commands. Every target does its own set-up; BUILD can be pointed
# elsewhere so that several builds can run side by side.
R       ?= R
RSCRIPT ?= Rscript
BUILD   ?= build
LIB     := $(BUILD)/lib
STAGE   := $(BUILD)/pkg
FILTER  ?=

export R_LIBS := $(abspath $(LIB))$(if $(R_LIBS),:$(R_LIBS))

.PHONY: install test demo bench check sanitize valgrind clean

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
	@$(R) CMD INSTALL --no-multiarch --library=$(LIB) $(STAGE) > $(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }

test: install
	@$(RSCRIPT) tools/run-tests.R "$(FILTER)"

demo: install
	@$(RSCRIPT) tools/demo.R

bench: install
	@$(RSCRIPT) bench/run.R "$(FILTER)"

check:
	@mkdir -p $(BUILD)/check
	@cd $(BUILD)/check && rm -f korvane_*.tar.gz && $(R) CMD build $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual korvane_*.tar.gz

clean:
	rm -rf $(BUILD)

fuzz:
	@tools/fuzz/run.sh $(FUZZ_SECONDS)
