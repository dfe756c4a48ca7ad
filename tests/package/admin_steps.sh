#!/usr/bin/env bash
# The README's commands for each server, typed against Debian's own
# configuration of nginx, Apache and lighttpd with the package's files in
# place, inside a private mount namespace (the host's /etc stays as it is).
# Each server must then accept its whole configuration, and again once the
# package is purged (its maintainer scripts run, its files gone).
#
#   tests/package/admin_steps.sh ROOT DEB   (ROOT: the unpacked package; as root)
set -euo pipefail
root=${1:?usage: $0 ROOT DEB}
deb=${2:?usage: $0 ROOT DEB}

if [[ "${3:-}" != "--inside" ]]; then
  exec unshare --mount --propagation private -- "$0" "$root" "$deb" --inside
fi

scratch=$(mktemp -d /tmp/text-editor-admin.XXXXXX)
mount -t tmpfs -o size=16m admin-steps "$scratch"
# Private copies of the servers' configuration folders.
for dir in /etc/nginx /etc/apache2 /etc/lighttpd; do
  mkdir "$scratch/${dir##*/}"
  cp -a "$dir/." "$scratch/${dir##*/}/"
  mount --bind "$scratch/${dir##*/}" "$dir"
done
cp "$root/etc/nginx/snippets/text-editor.conf" /etc/nginx/snippets/
cp "$root/etc/apache2/conf-available/text-editor.conf" /etc/apache2/conf-available/
cp "$root/etc/lighttpd/conf-available/50-text-editor.conf" /etc/lighttpd/conf-available/

status=0
# nginx: the README's include in the default site's server block.
sed -i 's|^\(\s*\)server_name _;|&\n\1include snippets/text-editor*.conf;|' \
  /etc/nginx/sites-available/default
grep -q 'include snippets/text-editor\*.conf;' /etc/nginx/sites-enabled/default \
  || { echo "FAIL: could not add the include to nginx's default site" >&2; status=1; }
nginx -t -q || { echo "FAIL: nginx -t" >&2; status=1; }
# Apache.
a2enmod -q proxy_fcgi auth_basic authn_file headers >/dev/null
a2enconf -q text-editor >/dev/null
apachectl configtest 2>&1 | grep -q 'Syntax OK' || { echo "FAIL: apachectl configtest" >&2; status=1; }
# lighttpd.
lighty-enable-mod text-editor >/dev/null
lighttpd -tt -f /etc/lighttpd/lighttpd.conf || { echo "FAIL: lighttpd -tt" >&2; status=1; }
[[ $status -eq 0 ]] && echo "ok: the README's commands configure Debian's nginx, Apache and lighttpd"

# apt purge: prerm remove, the files go, postrm remove and purge (the units
# and the systemd calls are no part of this namespace's machine).
scripts=$scratch/control
mkdir "$scripts"
dpkg-deb -e "$deb" "$scripts"
export DPKG_MAINTSCRIPT_PACKAGE=text-editor DPKG_MAINTSCRIPT_ARCH=amd64
DPKG_MAINTSCRIPT_NAME=prerm "$scripts/prerm" remove >/dev/null \
  || { echo "FAIL: prerm remove" >&2; status=1; }
rm -f /etc/nginx/snippets/text-editor.conf /etc/apache2/conf-available/text-editor.conf \
      /etc/lighttpd/conf-available/50-text-editor.conf
DPKG_MAINTSCRIPT_NAME=postrm "$scripts/postrm" remove >/dev/null \
  || { echo "FAIL: postrm remove" >&2; status=1; }
DPKG_MAINTSCRIPT_NAME=postrm "$scripts/postrm" purge >/dev/null \
  || { echo "FAIL: postrm purge" >&2; status=1; }
purged=0
nginx -t -q || { echo "FAIL: nginx -t after purge" >&2; purged=1; }
apachectl configtest 2>&1 | grep -q 'Syntax OK' \
  || { echo "FAIL: apachectl configtest after purge" >&2; purged=1; }
lighttpd -tt -f /etc/lighttpd/lighttpd.conf \
  || { echo "FAIL: lighttpd -tt after purge" >&2; purged=1; }
[[ $purged -eq 0 ]] && echo "ok: after purge nginx -t, apachectl configtest and lighttpd -tt pass"
[[ $purged -eq 0 ]] || status=1
exit $status
