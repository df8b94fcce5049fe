# ufw's files in /etc/ufw are shared by every namespace and the host: a test that enables ufw
# saves them first and puts them back at the end (source this file). Uses $work of the caller
# and sets $ufw_saved once saved.

# /etc/ufw as it was: its regular files are copied back, files ufw added are removed.
save_ufw_files() {
  ufw_saved=$work/ufw-saved
  mkdir -p "$ufw_saved" && cp -p /etc/ufw/* "$ufw_saved/" 2>/dev/null
  (cd /etc/ufw && find . -maxdepth 1 -type f -printf '%f\n') >"$work/ufw-files"
}
restore_ufw_files() {
  local f
  while read -r f; do # files ufw added (its reset backups) go, the saved ones come back
    grep -qxF -- "$f" "$work/ufw-files" || rm -f "/etc/ufw/$f"
  done < <(cd /etc/ufw && find . -maxdepth 1 -type f -printf '%f\n')
  cp -p "$ufw_saved"/* /etc/ufw/
}
# reset_ufw_state NAMESPACE: if the files were saved, ufw in NAMESPACE is reset and they come back.
reset_ufw_state() {
  [[ -n ${ufw_saved:-} ]] || return 0
  ip netns exec "$1" ufw --force reset >/dev/null 2>&1
  restore_ufw_files
}
