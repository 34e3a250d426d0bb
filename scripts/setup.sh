#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: when every package is already present it only checks and exits.
set -eu

PACKAGES="
build-essential cmake pkg-config
libgtest-dev libgmock-dev libbenchmark-dev
libcdio-dev libcdio-utils libcue-dev
libsqlite3-dev
qt6-base-dev
libsndfile1-dev libasound2-dev
fonts-ipafont-gothic
flac
libtag1-dev libdiscid-dev libebur128-dev libflac-dev nettle-dev zlib1g-dev
libfuse3-dev fuse3
sox cd-paranoia
bash-completion man-db locales
clang-14 libclang-rt-14-dev
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "setup: installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet; an update is cheap next to the installs.
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
