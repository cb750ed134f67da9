# Sourced by the fetch scripts: the korvel cache folder and a pinned npm tarball
# downloaded once into it and checked by sha256.
KORVEL_CACHE="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"

# fetch_npm_tarball PACKAGE@VERSION TARBALL_NAME SHA256 -> prints the tarball's path
fetch_npm_tarball() {
  local pkg="$1" name="$2" sha="$3"
  mkdir -p "$KORVEL_CACHE/dl"
  local tgz="$KORVEL_CACHE/dl/$name"
  if [ ! -f "$tgz" ] || ! echo "$sha  $tgz" | sha256sum -c --status; then
    rm -f "$tgz"
    local tmpdl
    tmpdl=$(mktemp -d "$KORVEL_CACHE/dl/tmp.XXXXXX")
    (cd "$tmpdl" && npm pack --silent "$pkg" >/dev/null) >&2
    mv "$tmpdl/$name" "$tgz"
    rm -rf "$tmpdl"
  fi
  if ! echo "$sha  $tgz" | sha256sum -c --status; then
    echo "sha256 mismatch for $tgz" >&2
    return 1
  fi
  echo "$tgz"
}
