# Fetching Debian source packages pinned by the SHA-256 of their .dsc, for the scripts that
# build outside libraries from them (sourced, not run):
#   debian_sources_init NAME WORK_DIR LIST [SUITE...]
#   fetch PACKAGE VERSION SHA256 DESTINATION   unpacks the source into DESTINATION
#   source_of PACKAGE                          "VERSION SHA256" from LIST
# The sources come through apt-get source with a deb-src list of our own, made from the
# machine's configured Debian sources (same addresses and suites, and SUITE... added beside the
# release's own, e.g. trixie); apt's index and downloads stay in WORK_DIR, and the system's own
# lists are left alone. NAME starts every message; apt's and dpkg-source's own output goes to
# the file descriptor in debian_sources_output (standard error unless set before).

debian_sources_init() {
  debian_sources_name=$1
  debian_sources_work=$2
  debian_sources_list=$3
  shift 3
  debian_sources_suites=("$@")
  debian_sources_apt=$debian_sources_work/apt
  debian_sources_downloads=$debian_sources_work/downloads
  debian_sources_apt_options=(
    -o "Dir::Etc::sourcelist=$debian_sources_apt/deb-src.sources"
    -o "Dir::Etc::sourceparts=$debian_sources_apt/sources.list.d"
    -o "Dir::State::Lists=$debian_sources_apt/lists"
    -o "Dir::Cache=$debian_sources_apt/cache"
  )
  debian_sources_ready=no
  debian_sources_output=${debian_sources_output:-2}
  mkdir -p "$debian_sources_downloads"
  # apt fetches as its own unprivileged user.
  chmod 777 "$debian_sources_downloads"
}

# --- the deb-src list: every enabled "deb" entry of the machine's Debian suites -----------
debian_source_list() {  # OUTPUT [SUITE...]
  python3 - "$@" <<'PYTHON'
import glob, re, sys

extra_suites = sys.argv[2:]
codename = ""
for line in open("/etc/os-release"):
    if line.startswith("VERSION_CODENAME="):
        codename = line.split("=", 1)[1].strip().strip('"')

def debian_suites(suites):
    # The release's own suites (bookworm, bookworm-updates, bookworm-security); other
    # vendors' repositories name theirs otherwise. The extra suites go to the archive that
    # serves the release itself, not to its security or updates mirrors.
    own = [s for s in suites if codename and (s == codename or s.startswith(codename + "-"))]
    if codename in own:
        own += [s for s in extra_suites if s not in own]
    return own

stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip()] = value.strip()
        if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
            continue
        suites = debian_suites(fields.get("Suites", "").split())
        if suites:
            stanzas.append((fields["URIs"], suites, fields.get("Components", ""),
                            fields.get("Signed-By", "")))
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        line = line.split("#", 1)[0].strip()
        options = re.search(r"\[([^]]*)\]", line)
        words = re.sub(r"\[[^]]*\]", "", line).split()
        if len(words) < 3 or words[0] != "deb":
            continue
        suites = debian_suites([words[2]])
        signed_by = ""
        if options:
            for option in options.group(1).split():
                if option.startswith("signed-by="):
                    signed_by = option.split("=", 1)[1]
        if suites:
            stanzas.append((words[1], suites, " ".join(words[3:]), signed_by))

if not stanzas:
    sys.exit(1)
with open(sys.argv[1], "w") as out:
    for uris, suites, components, signed_by in stanzas:
        out.write("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n"
                  % (uris, " ".join(suites), components))
        if signed_by:
            out.write("Signed-By: %s\n" % signed_by)
        out.write("\n")
PYTHON
}

apt_prepare() {
  [ "$debian_sources_ready" = yes ] && return
  local apt=$debian_sources_apt
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  if ! debian_source_list "$apt/deb-src.sources" \
       "${debian_sources_suites[@]+"${debian_sources_suites[@]}"}"; then
    echo "$debian_sources_name: no Debian source is configured for apt" >&2
    return 1
  fi
  apt-get "${debian_sources_apt_options[@]}" -qq update >&"$debian_sources_output" 2>&1
  debian_sources_ready=yes
}

# Exits 2, after one line naming the package, when the pinned source cannot be had: not
# served, or served with another .dsc.
fetch() {
  local package=$1 version=$2 sum=$3 destination=$4
  local dsc="$debian_sources_downloads/${package}_${version#*:}.dsc"
  if ! echo "$sum  $dsc" | sha256sum --quiet --strict -c >/dev/null 2>&1; then
    if ! apt_prepare ||
       ! (cd "$debian_sources_downloads" &&
          apt-get "${debian_sources_apt_options[@]}" -qq source --download-only \
            "$package=$version" >&"$debian_sources_output" 2>&1); then
      echo "$debian_sources_name: could not fetch the Debian source package $package $version" >&2
      exit 2
    fi
    if ! echo "$sum  $dsc" | sha256sum --quiet --strict -c >/dev/null 2>&1; then
      echo "$debian_sources_name: $dsc is not the one $debian_sources_list names" >&2
      exit 2
    fi
  fi
  rm -rf "$destination" && mkdir -p "$(dirname "$destination")"
  # dpkg-source checks every tarball against the .dsc's checksums before unpacking it.
  if ! dpkg-source --no-copy -x "$dsc" "$destination" >/dev/null 2>&"$debian_sources_output"; then
    echo "$debian_sources_name: the tarballs of $dsc do not match it" >&2
    rm -f "$debian_sources_downloads/${package}_"*
    exit 2
  fi
}

source_of() {
  awk -v p="$1" '$1 == p { print $2, $3 }' "$debian_sources_list"
}
