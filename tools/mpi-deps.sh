#!/usr/bin/env bash
# Installs what sharded solves over MPI need here (Debian's OpenMPI and Rmpi) when missing; never fails: the MPI test skips without them.
missing=()
command -v mpirun >/dev/null 2>&1 || missing+=(openmpi-bin)
[ -e /usr/include/x86_64-linux-gnu/openmpi/mpi.h ] || [ -n "$(find /usr/lib /usr/include -name mpi.h -path '*openmpi*' -print -quit 2>/dev/null)" ] || missing+=(libopenmpi-dev)
${RSCRIPT:-Rscript} -e 'quit(status = !nzchar(system.file(package = "Rmpi")))' >/dev/null 2>&1 || missing+=(r-cran-rmpi)
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "MPI test will skip; to run it, install: ${missing[*]}" >&2
  exit 0
fi
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
  echo "could not install ${missing[*]}: the MPI test will skip" >&2
fi
exit 0
