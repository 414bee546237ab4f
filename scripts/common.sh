# Shared by run.sh and test.sh: installs the Debian packages that are missing.
# apt-get update runs once, and only when something has to be installed.
install_packages() {
  local list="$1" missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$list"
  if ((${#missing[@]})); then
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
}

# configure_and_build DIR [CMAKE_OPTION...] [-- BUILD_OPTION...]: what comes
# after "--" goes to the build step (--target NAME... builds only those).
configure_and_build() {
  local dir="$1" configure=() build=()
  shift
  while (($#)) && [[ "$1" != "--" ]]; do configure+=("$1"); shift; done
  (($#)) && shift
  build=("$@")
  cmake -S . -B "$dir" -G Ninja "${configure[@]}"
  cmake --build "$dir" "${build[@]}"
}
