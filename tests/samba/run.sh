#!/usr/bin/env bash
# Asks Samba itself what a share means: starts smbd (Debian's samba) with
# the table's own smb.conf, accounts and volume, and has
# tests/samba/oracle.py put the same questions to smbclient and to the
# program.
#
#   tests/samba/run.sh CGI
#
# Everything happens inside private mount, network and PID namespaces: smbd
# listens on the namespace's own loopback (with the table's client addresses
# added to it), the accounts and their Samba passwords exist only there, and
# /volume1 is an ext4 image on a loop device (POSIX ACLs and extended
# attributes, as a file server's volume has them). smbd and smbclient are
# required: without them the test fails, it does not skip. Exit status 0
# when every row agrees, 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "samba: $*" >&2; exit 1; }

if [[ "${1:-}" != "--inside" ]]; then
  cgi=${1:-}
  [[ -n "$cgi" ]] || { echo "usage: $0 CGI" >&2; exit 2; }
  [[ -x "$cgi" ]] || die "$cgi is not an executable"
  [[ $(id -u) -eq 0 ]] || die "needs root (namespaces, smbd, the program runs as root)"
  for tool in unshare ip python3 smbclient smbpasswd getfacl setfacl mkfs.ext4 losetup; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh test)"
  done
  [[ -x /usr/sbin/smbd ]] || die "smbd is not installed (scripts/install-deps.sh test)"
  cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")
  [[ -d /volume1 ]] || mkdir /volume1   # empty mount point; the only change on the host
  work=$(mktemp -d /tmp/text-editor-samba.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  status=0
  # The whole run is bounded; the namespaces end with it, smbd too.
  timeout -k 5 240 unshare --mount --net --pid --fork --propagation private -- \
    "$here/run.sh" --inside "$cgi" "$work" || status=$?
  exit $status
fi

# ------------------------------------------------------ inside the namespaces
cgi=$2
work=$3
mount -t tmpfs -o mode=0755,size=64m samba-work "$work"
mount -t proc proc /proc
ip link set lo up
# The table's client addresses: smbclient reaches smbd through one of them,
# so smbd sees it as the client's address.
ip addr add 10.0.0.5/32 dev lo
ip addr add 10.9.0.7/32 dev lo
ip -6 addr add fd00::5/128 dev lo nodad

# /volume1: ext4 with ACLs and extended attributes, on a loop device.
truncate -s 48m "$work/volume1.img"
mkfs.ext4 -q -F -O ^has_journal "$work/volume1.img"
mount -o loop,acl,user_xattr "$work/volume1.img" /volume1
mkdir -p /volume1/.@tmp /volume1/.@uploads
chmod 1777 /volume1/.@tmp /volume1/.@uploads
[[ -d /run/nscd ]] && mount -t tmpfs -o size=1m samba-nscd /run/nscd

# Accounts: the host's, plus the table's users and groups (a group with a
# space in its name among them).
{ cat /etc/passwd
  echo "alice:x:3301:3301::/volume1/home-alice:/usr/sbin/nologin"
  echo "bob:x:3302:3302::/nonexistent:/usr/sbin/nologin"
  echo "carol:x:3303:3303::/nonexistent:/usr/sbin/nologin"
  echo "dave:x:3304:3304::/nonexistent:/usr/sbin/nologin"
} >"$work/passwd"
{ cat /etc/group
  echo "alice:x:3301:"
  echo "bob:x:3302:"
  echo "carol:x:3303:"
  echo "dave:x:3304:"
  echo "staff2:x:3310:alice,bob"
  echo "team a:x:3311:carol"
  echo "überteam:x:3312:dave"
} >"$work/group"
chmod 0644 "$work/passwd" "$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group

mkdir -p "$work"/{private,lock,state,cache,run,ncalrpc,binddns,log,etc}
export SAMBA_WORK=$work
python3 "$here/oracle.py" --cgi "$cgi" --work "$work" || { tail -30 "$work"/log/smbd.log*; exit 1; }
