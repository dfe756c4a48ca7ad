#!/usr/bin/env bash
# Checks the Debian package that "make package" built: unpacked into a
# scratch root, it holds exactly the files the README's install section
# lists, its configuration files are conffiles, its snippets and units name
# the installed paths, and its program answers a request.
#
#   tests/package/check.sh PACKAGE_BUILD_DIR README
set -euo pipefail

pkg_dir=${1:?usage: $0 PACKAGE_BUILD_DIR README}
readme=${2:?usage: $0 PACKAGE_BUILD_DIR README}
fail() { echo "FAIL: $*" >&2; status=1; }
status=0

shopt -s nullglob
debs=("$pkg_dir"/text-editor_*.deb)
[[ ${#debs[@]} -eq 1 ]] || { echo "FAIL: expected one package in $pkg_dir (run 'make package'), found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
root=$(mktemp -d /tmp/text-editor-package.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# The files the README promises, from its table between the two markers.
promised=$(sed -n '/<!-- package files -->/,/<!-- end of package files -->/p' "$readme" |
           sed -n 's/^| `\(\/[^`]*\)` |.*/\1/p' | sort)
[[ -n "$promised" ]] || fail "the README lists no package files"
shipped=$(cd "$root" && find . -type f | sed 's|^\.||' | sort)
if [[ "$promised" != "$shipped" ]]; then
  fail "the package's files differ from the README's list:"
  diff <(echo "$promised") <(echo "$shipped") | sed 's/^</  README only:/; s/^>/  package only:/' | grep only >&2 || true
fi

# Every file under /etc is a conffile, and nothing else is.
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort)
etc_files=$(echo "$shipped" | grep '^/etc/' || true)
[[ "$conffiles" == "$etc_files" ]] || fail "conffiles ($conffiles) are not the files under /etc ($etc_files)"

# The program serves FastCGI itself: nothing of fcgiwrap, which would also
# enable Debian's own fcgiwrap.socket.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" != *fcgiwrap* ]] || fail "Depends names fcgiwrap: $depends"

# Snippets and units are filled with the installed paths.
cgi=/usr/lib/text-editor/txt_editor.cgi
for f in etc/nginx/snippets/text-editor.conf etc/apache2/conf-available/text-editor.conf \
         etc/lighttpd/conf-available/50-text-editor.conf lib/systemd/system/text-editor.service \
         lib/systemd/system/text-editor.socket; do
  [[ -f "$root/$f" ]] || { fail "missing /$f"; continue; }
  ! grep -q '@[A-Z_]*@' "$root/$f" || fail "/$f has an unfilled placeholder"
done
# The snippets reach the responder's socket behind the password; no request
# names a program or a configuration.
for f in etc/nginx/snippets/text-editor.conf etc/apache2/conf-available/text-editor.conf \
         etc/lighttpd/conf-available/50-text-editor.conf; do
  grep -q '/run/text-editor/fcgi.sock' "$root/$f" || fail "/$f does not name the responder's socket"
  grep -q '/etc/text-editor/htpasswd' "$root/$f" || fail "/$f does not check passwords"
  ! grep -Eq 'TEXT_EDITOR_SMB_CONF|SCRIPT_FILENAME' "$root/$f" \
    || fail "/$f passes a configuration path or a program"
done
grep -q 'fastcgi_param REMOTE_USER \$remote_user;' "$root/etc/nginx/snippets/text-editor.conf" \
  || fail "the nginx snippet does not pass REMOTE_USER"
service=$root/lib/systemd/system/text-editor.service
grep -qx "ExecStart=$cgi --workers=16 --request-seconds=60" "$service" \
  || fail "the service does not start $cgi as its own responder"
grep -qx "Environment=TEXT_EDITOR_SMB_CONF=/etc/samba/smb.conf" "$service" \
  || fail "the service does not set TEXT_EDITOR_SMB_CONF"
for line in ListenStream=/run/text-editor/fcgi.sock SocketUser=root SocketGroup=www-data SocketMode=0660; do
  grep -qx "$line" "$root/lib/systemd/system/text-editor.socket" || fail "the socket unit lacks $line"
done

# systemd accepts the units as they are, without a warning.
# The service starts the program itself, which is not installed on this
# machine: the copy that is verified names the unpacked one.
if command -v systemd-analyze >/dev/null; then
  units=$root/verify-units
  mkdir "$units"
  cp "$root/lib/systemd/system/text-editor.socket" "$units/"
  sed "s|^ExecStart=$cgi |ExecStart=$root$cgi |" "$root/lib/systemd/system/text-editor.service" \
    >"$units/text-editor.service"
  if ! verify=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify \
      "$units/text-editor.socket" "$units/text-editor.service" 2>&1) || [[ -n "$verify" ]]; then
    fail "systemd-analyze verify: $verify"
  fi
fi

# The page is whole: CodeMirror bundled into editor.js, and nothing that
# index.html loads comes from another host.
www=$root/usr/share/text-editor/www
grep -q 'cm-editor' "$www/editor.js" 2>/dev/null || fail "editor.js does not hold the bundled editor"
! grep -Eq '(src|href)="(https?:)?//' "$www/index.html" 2>/dev/null || fail "index.html loads from another host"
# The installed page suggests no demo file.
! grep -q 'value="/' "$root/usr/share/text-editor/www/index.html" \
  || fail "the installed page prefills a path"

# The program runs from where the package puts it.
reply=$(env -i REQUEST_METHOD=GET "$root$cgi" | od -An -c | tr -s ' \n' ' ')
expected=$(printf 'Content-Type: application/json; charset=UTF-8\r\n\r\n{ "success": false, "error_code": 5000 }\n' |
           od -An -c | tr -s ' \n' ' ')
[[ "$reply" == "$expected" ]] || fail "the packaged program answered: $reply"

# lintian, where the dependency step installed it: no error and no warning.
if command -v lintian >/dev/null; then
  if ! tags=$(lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$deb" 2>&1); then
    fail "lintian: $tags"
  elif [[ -n "$tags" ]] && grep -q '^[EW]:' <<<"$tags"; then
    fail "lintian: $tags"
  else
    echo "ok: lintian reports no error or warning${tags:+ ($(grep -c . <<<"$tags") other tags)}"
  fi
else
  echo "note: lintian is not installed; the package was not checked by it"
fi

# The administrator's commands, where this machine has the three servers.
if [[ $(id -u) -eq 0 ]] && command -v nginx apachectl lighty-enable-mod >/dev/null 2>&1; then
  "$(dirname "${BASH_SOURCE[0]}")/admin_steps.sh" "$root" "$deb" "$readme" || status=1
else
  echo "note: the servers' own configuration tests need root and nginx, apache2 and lighttpd"
fi

[[ $status -eq 0 ]] && echo "ok: $(basename "$deb"): $(echo "$shipped" | wc -l) files as the README lists"
exit $status
