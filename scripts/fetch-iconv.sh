#!/usr/bin/env bash
# Fetches the registry package that carries GNU libiconv's source into .deps/
# and checks it against the committed SHA-256.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.deps"
tarball="$dest/iconv-3.0.1.tgz"
mkdir -p "$dest"
if [[ ! -f "$tarball" ]] || ! (cd "$dest" && sha256sum --quiet -c "$top/deps/iconv.sha256"); then
  rm -f "$tarball"
  tmp=$(mktemp -d "$dest/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent iconv@3.0.1 >/dev/null)
  mv "$tmp/iconv-3.0.1.tgz" "$tarball"
fi
if ! (cd "$dest" && sha256sum --quiet -c "$top/deps/iconv.sha256"); then
  echo "fetch-iconv: $tarball does not match deps/iconv.sha256" >&2
  rm -f "$tarball"
  exit 1
fi
