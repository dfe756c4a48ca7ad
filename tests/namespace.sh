# Sourced inside the private mount namespace of a script that runs the
# program as a web server would (tests/servers, tests/responder,
# bench/fastcgi.sh): the machine as the program expects it, changed for
# that namespace only.

# The volume on a tmpfs named NAME-volume1, and an empty name service
# cache, so that no cached account of the host answers for the test's.
ns_mount_volume() {
  local name=$1 size=$2
  mount -t tmpfs -o mode=0755,size="$size" "$name-volume1" /volume1
  [[ -d /run/nscd ]] && mount -t tmpfs -o size=1m "$name-nscd" /run/nscd
  mkdir -p /volume1/.@tmp /volume1/.@uploads
  chmod 1777 /volume1/.@tmp /volume1/.@uploads
}

# The host's accounts plus test users, each "name:uid" (its own group of
# the same number), written into WORK and bound over /etc/passwd and
# /etc/group.
ns_add_accounts() {
  local work=$1 account
  shift
  { cat /etc/passwd
    for account; do echo "${account%%:*}:x:${account#*:}:${account#*:}::/nonexistent:/usr/sbin/nologin"; done
  } >"$work/passwd"
  { cat /etc/group
    for account; do echo "${account%%:*}:x:${account#*:}:"; done
  } >"$work/group"
  chmod 0644 "$work/passwd" "$work/group"
  mount --bind "$work/passwd" /etc/passwd
  mount --bind "$work/group" /etc/group
}
