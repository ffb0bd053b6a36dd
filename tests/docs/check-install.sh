#!/usr/bin/env bash
# cmake --install of this build into a scratch prefix: the runners, the
# host images they load, their manual pages and the .efi images land where
# the README says, and the installed vesperine-host boots with the image
# installed beside it.
# usage: check-install.sh BUILD_DIR SAMPLE_DIR
set -euo pipefail
build=$1 sample=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
status=0
for file in bin/vesperine-host bin/quorlin-host bin/fw-vars lib/quorlin-vesperine/Vesperine.so lib/quorlin-vesperine/Quorlin.so \
            share/man/man1/vesperine-host.1 share/man/man1/quorlin-host.1 share/man/man1/fw-vars.1; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; status=1; }
done
if [ -d "$build/aarch64/images" ]; then
  [ -e "$prefix/share/quorlin-vesperine/images/Vesperine.efi" ] || { echo "not installed: the .efi images"; status=1; }
fi
"$prefix/bin/vesperine-host" --version | grep -q '^vesperine-host [0-9.]* (commit ' || { echo "installed --version"; status=1; }
# The installed runner loads the image installed beside it (the dynamic
# loader's log names the file it opens).
out=$(env -u VESPERINE_IMAGE LD_DEBUG=files "$prefix/bin/vesperine-host" --kernel "$sample/Image" --dtb "$sample/board.dtb" 2>&1) ||
  { echo "the installed runner does not boot: $out"; status=1; }
case $out in *"jump entry="*) ;; *) echo "no hand-off from the installed runner"; status=1 ;; esac
case $out in *"file=$prefix/lib/quorlin-vesperine/Vesperine.so "*) ;; *) echo "the installed runner did not load the installed image"; status=1 ;; esac
[ $status -eq 0 ] && echo "installed into a scratch prefix: runners, images, manual pages"
exit $status
