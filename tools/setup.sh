#!/usr/bin/env bash
# Installs what the developer commands need and this machine lacks, or says
# what to install. Called first by `make test`, `make demo`, `make bench` and
# .ci/run; when everything is there it only checks, in about a second.
#   tools/setup.sh test    R, a compiler, testthat and callr
#   tools/setup.sh bench   the same, plus bench and the peers the benchmarks
#                          and the demo compare with (dplyr, readr, vroom,
#                          tibble, bit64)
#   tools/setup.sh ci      the test set, plus bench, the locales and the
#                          peers the tests compare with (dplyr, tibble, bit64)
# Debian packages through apt when run as root; otherwise a message naming
# them, and a non-zero exit only when the missing ones are required.
set -euo pipefail
purpose=${1:-test}

have_command() { command -v "$1" >/dev/null 2>&1; }
have_locale() { locale -a 2>/dev/null | grep -qix "$1"; }

required=()
optional=()
have_command Rscript || required+=(r-base-core)
[ -f "$(R RHOME 2>/dev/null)/include/Rinternals.h" ] || [ -f /usr/share/R/include/Rinternals.h ] ||
  required+=(r-base-dev)
[ -f /usr/include/zlib.h ] || required+=(zlib1g-dev)
have_command g++ || required+=(g++)
have_command make || required+=(make)

r_packages=(testthat callr)
peers=()
case "$purpose" in
  test) ;;
  bench) r_packages+=(bench); peers=(dplyr readr vroom tibble bit64) ;;
  ci) r_packages+=(bench); peers=(dplyr tibble bit64)
      have_locale en_US.utf8 || [ -d /usr/share/i18n/locales ] || required+=(locales) ;;
  *) echo "tools/setup.sh: unknown purpose '$purpose' (test, bench or ci)" >&2; exit 2 ;;
esac

# One R session checks every package at once.
missing_r_packages() {
  have_command Rscript || { printf '%s\n' "$@"; return; }
  Rscript --vanilla -e 'for (p in commandArgs(TRUE)) if (!requireNamespace(p, quietly = TRUE)) cat(p, "\n")' "$@" 2>/dev/null
}
for pkg in $(missing_r_packages "${r_packages[@]}"); do required+=("r-cran-$pkg"); done
if [ "${#peers[@]}" -gt 0 ]; then
  for pkg in $(missing_r_packages "${peers[@]}"); do optional+=("r-cran-$pkg"); done
fi

wanted=("${required[@]}" "${optional[@]}")
[ "${#wanted[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && have_command apt-get; then
  echo "tools/setup.sh: installing ${wanted[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if apt-get install -y -qq --no-install-recommends "${wanted[@]}"; then exit 0; fi
  # A peer missing from this release's archive is not worth stopping for.
  [ "${#required[@]}" -eq 0 ] || apt-get install -y -qq --no-install-recommends "${required[@]}"
  exit 0
fi

if [ "${#required[@]}" -gt 0 ]; then
  echo "tools/setup.sh: this machine lacks ${required[*]}." >&2
  echo "  Install them as root:  apt-get install ${required[*]}" >&2
  [ "${#optional[@]}" -eq 0 ] || echo "  and, for the comparisons with other packages: apt-get install ${optional[*]}" >&2
  echo "  (or the R packages with install.packages() into a library on R_LIBS)" >&2
  exit 1
fi
echo "tools/setup.sh: the comparisons skip the peers that are not installed: ${optional[*]}"
echo "  Install them as root:  apt-get install ${optional[*]}"
