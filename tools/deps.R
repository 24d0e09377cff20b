# Installs the R packages the package and its tests need, when they are missing:
# Debian's prebuilt r-cran-* packages first, CRAN (as configured) otherwise.
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) == 0L) quit(status = 0)
apt_ok <- FALSE
if (nzchar(Sys.which("apt-get")) && Sys.info()[["user"]] == "root") {
  debs <- paste0("r-cran-", tolower(missing))
  message("installing from Debian: ", paste(debs, collapse = " "))
  system2("apt-get", c("update", "-qq"), stdout = FALSE)
  status <- system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", debs),
                    env = "DEBIAN_FRONTEND=noninteractive")
  apt_ok <- identical(status, 0L)
}
still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) {
  message("installing from CRAN: ", paste(still, collapse = " "))
  lib <- .libPaths()[1L]
  utils::install.packages(still, lib = lib, Ncpus = 2L)
}
still <- still[!vapply(still, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) {
  message("could not install: ", paste(still, collapse = " "))
  quit(status = 1)
}
