# Set-up, build, tests and checks of kelpieWeights. Every target installs what it misses.
R ?= R
RSCRIPT ?= Rscript
LIB := _build/lib
PKG := kelpieWeights
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz

RUNTIME_DEPS := Rcpp Matrix
TEST_DEPS := testthat ranger randomForest RSpectra partykit
# Compared against where installed; their tests skip where they cannot be.
OPTIONAL_TEST_DEPS := forestError bit64
# Suggested packages that may be missing: without them the check does not
# insist on every suggested package (the MPI test skips without Rmpi).
OPTIONAL_SUGGESTS := forestError Rmpi bit64
DEV_DEPS := roxygen2 pkgbuild
VIGNETTE_DEPS := knitr rmarkdown
BENCH_DEPS := RcppEigen
CHECK_DEPS := knitr rmarkdown RcppEigen

.PHONY: deps install demo test bench docs check sanitize valgrind clean

deps:
	$(RSCRIPT) tools/deps.R $(RUNTIME_DEPS) $(TEST_DEPS)
	$(RSCRIPT) tools/deps.R $(OPTIONAL_TEST_DEPS) || echo "optional test packages missing: their tests skip"

# Installed from a built tarball, so that the vignette is built and
# vignette("forest-kernel", package = "kelpieWeights") finds it.
install: deps
	$(RSCRIPT) tools/deps.R $(VIGNETTE_DEPS)
	tools/system-deps.sh pandoc
	rm -rf _build/pkg && mkdir -p $(LIB) _build/pkg
	cd _build/pkg && R_LIBS=$(CURDIR)/$(LIB) $(R) CMD build --no-manual ../..
	$(R) CMD INSTALL --no-test-load --library=$(LIB) _build/pkg/$(TARBALL)

demo: install
	KELPIE_DEMO_DIR=$(CURDIR)/_build/demo R_LIBS=$(CURDIR)/$(LIB) $(RSCRIPT) demo/forest_kernel.R

test: install
	tools/mpi-deps.sh
	$(RSCRIPT) tools/run-tests.R $(LIB)

bench: install
	$(RSCRIPT) tools/deps.R $(BENCH_DEPS)
	for f in bench/leaf_nodes.R bench/leaf_index.R bench/kernel_solve.R bench/kernel_path.R bench/forest_kernel.R bench/forest_quantiles.R bench/forest_error_training.R bench/leaf_summary.R bench/forest_proximity.R bench/kernel_solve_mpi.R bench/cforest.R; do R_LIBS=$(CURDIR)/$(LIB) $(RSCRIPT) $$f || exit 1; done

docs:
	$(RSCRIPT) tools/deps.R $(DEV_DEPS)
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
	# roxygen2 compiles the code without optimisation; stale objects would end up in the next install
	rm -f src/*.o src/*.so

clean:
	rm -rf _build $(PKG).Rcheck $(PKG)_*.tar.gz src/*.o src/*.so

sanitize: deps
	tools/sanitize.sh

valgrind: install
	tools/valgrind.sh

# The shared object is installed without its debug information (its symbols
# stay, which the check of compiled code reads); with R's default -g the
# debug information alone takes the library past the installed-size note.
check: deps
	$(RSCRIPT) tools/deps.R $(CHECK_DEPS)
	tools/system-deps.sh pandoc tidy qpdf
	rm -rf _build/check && mkdir -p _build/check
	cd _build/check && $(R) CMD build --no-manual ../.. && \
	  _R_CHECK_FORCE_SUGGESTS_=$$($(RSCRIPT) -e 'cat(tolower(all(nzchar(vapply(strsplit("$(OPTIONAL_SUGGESTS)", " ")[[1]], function(p) system.file(package = p), "")))))') _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	@status=$$(grep '^Status:' _build/check/$(PKG).Rcheck/00check.log); echo "check $$status"; \
	  case "$$status" in *ERROR*|*WARNING*) exit 1;; esac
