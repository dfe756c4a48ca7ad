#!/usr/bin/env bash
# The README's commands for each server, typed against Debian's own
# configuration of nginx, Apache and lighttpd with the package's files in
# place, inside a private mount namespace (the host's /etc stays as it is).
# Each server must then accept its whole configuration.
#
#   tests/package/admin_steps.sh ROOT   (ROOT: the unpacked package; as root)
set -euo pipefail
root=${1:?usage: $0 ROOT}

if [[ "${2:-}" != "--inside" ]]; then
  exec unshare --mount --propagation private -- "$0" "$root" --inside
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
# nginx: the include in the default site's server block.
sed -i 's|^\(\s*\)server_name _;|&\n\1include snippets/text-editor.conf;|' \
  /etc/nginx/sites-available/default
grep -q 'include snippets/text-editor.conf;' /etc/nginx/sites-enabled/default \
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
exit $status
