#!/usr/bin/env bash
# Builds a sample distribution of the suite in DIR: bin/installer with its Qt plug-in link, the
# licence texts and "tavel.tgz" holding a small suite tree (which carries its licence texts too).
# With --tree the same tree lies unpacked in DIR/suite instead of the archive, apart from the
# installer and its plug-in link, so that an installation copies the suite and nothing else; start
# the installer from inside that tree (cd DIR/suite && ../bin/installer), where it finds the suite
# as its current directory.
#
#   scripts/make-sample-dist.sh [--tree] DIR [INSTALLER]
#
# INSTALLER is the built program (default: build/demo/installer/bin/installer). DIR is made
# anew; an existing DIR must be empty or an earlier sample distribution, which the file
# .tavel-sample-distribution in it marks. An empty DIR, the root directory and a link, however DIR
# is written, are refused, and so is an INSTALLER inside DIR.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
marker=".tavel-sample-distribution"
usage_text="usage: $0 [--tree] DIR [INSTALLER]
Builds a sample distribution of the suite in DIR (made anew: an existing DIR must be empty or
an earlier sample distribution; not the root directory, not a link). --tree leaves the suite
unpacked in DIR/suite instead of DIR/tavel.tgz. INSTALLER is the built program, outside DIR
(default: build/demo/installer/bin/installer)."
usage() {
    echo "$usage_text" >&2
    exit 2
}

tree=0
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help) echo "$usage_text"; exit 0 ;;
    --tree) tree=1; shift ;;
    -*) echo "make-sample-dist: unknown option $1" >&2; usage ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] && [ $# -le 2 ] || usage
dist="$1"
installer="${2:-$top/build/demo/installer/bin/installer}"

# DIR is removed before it is made again: only what this script made earlier may go.
if [ -z "$dist" ]; then
    echo "make-sample-dist: DIR is empty (\"\"), which names no directory; name the one to write" >&2
    exit 1
fi
# The place DIR names, which the checks below are made on and which is removed: through a trailing
# "/" or "/." a link at DIR passes for the directory it points to, so they are dropped, and only
# the parent is resolved ("..", links), so that a link at DIR is seen however DIR is written.
place="$dist"
while :; do
    case "$place" in
    */) place="${place%/}" ;;
    */.) place="${place%/.}" ;;
    *) break ;;
    esac
done
case "$place" in
"") target=/ ;;
. | .. | */..) target="$(realpath -m -- "$place")" ;;
*)
    parent="$(realpath -m -- "$(dirname -- "$place")")"
    target="${parent%/}/${place##*/}"
    ;;
esac
if [ -L "$target" ] || { [ -e "$target" ] && [ ! -d "$target" ]; }; then
    echo "make-sample-dist: $dist is a file or a link, not a directory; name another DIR" >&2
    exit 1
fi
# "//", "/." or enough ".." lead to the root as well.
if [ "$target" = / ]; then
    echo "make-sample-dist: $dist is the root directory; name another DIR" >&2
    exit 1
fi
if [ -d "$target" ] && [ -n "$(ls -A "$target")" ] && [ ! -f "$target/$marker" ]; then
    echo "make-sample-dist: $dist is not empty and holds no earlier sample distribution" \
        "($marker); name another DIR or empty it yourself" >&2
    exit 1
fi

if [ ! -f "$installer" ] || [ ! -x "$installer" ]; then
    echo "make-sample-dist: no installer program at $installer; build it first (scripts/demo.sh)" >&2
    exit 1
fi
for tool in convert tar xdg-icon-resource xdg-desktop-menu; do
    command -v "$tool" >/dev/null || { echo "make-sample-dist: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
done

# The plug-in directory the build tree links to, else the one Qt reports.
plugins=""
build_link="$(dirname "$(dirname "$installer")")/lib/plugins"
if [ -L "$build_link" ]; then
    # Resolved, as the sample's link is read from another directory.
    plugins="$(realpath -m -- "$build_link")"
elif command -v qtpaths >/dev/null; then
    plugins="$(qtpaths --plugin-dir)"
elif command -v qmake >/dev/null; then
    plugins="$(qmake -query QT_INSTALL_PLUGINS)"
fi
if [ -z "$plugins" ] || [ ! -d "$plugins/platforms" ]; then
    echo "make-sample-dist: cannot find Qt's plug-in directory; install qtbase5-dev (scripts/deps.sh)" >&2
    exit 1
fi

icons="$top/installer/resources/icons"
icon_tool="$(command -v xdg-icon-resource)"
menu_tool="$(command -v xdg-desktop-menu)"
# DIR goes before the sample is made from these, so none of them may lie inside it.
for input in "$installer" "$plugins" "$icons" "$icon_tool" "$menu_tool"; do
    resolved="$(realpath -m -- "$input")"
    if [ "$resolved" = "$target" ] || [ "${resolved#"$target"/}" != "$resolved" ]; then
        echo "make-sample-dist: $input lies inside $dist, which is removed to be made anew;" \
            "copy it out of $dist first or name another DIR" >&2
        exit 1
    fi
done

# Everyone may read the sample and what is installed from it, whatever the caller's umask.
umask 022

# The suite tree, with fixed modes and times so that an installation can be checked against them.
suite="$(mktemp -d)"
trap 'rm -rf "$suite"' EXIT
mkdir -p "$suite/bin" "$suite/libexec" "$suite/doc" "$suite/icons" "$suite/license_terms"
cat > "$suite/license_terms/license_agreement.txt" <<'TEXT'
VELMORA TAVEL SAMPLE LICENCE AGREEMENT

This sample distribution exists to try the installer. It grants you the right to install the
sample tree on as many machines as you like and to delete it again.
TEXT
cat > "$suite/license_terms/supplementary_terms.txt" <<'TEXT'
SUPPLEMENTARY TERMS

The sample programs print a line and exit; they come with no warranty of any kind.
TEXT

printf '#!/bin/sh\necho "zot: sample debugger $*"\n' > "$suite/bin/zot"
printf '#!/bin/sh\necho "velmora-tavel: sample front end $*"\n' > "$suite/bin/velmora-tavel"
chmod 0755 "$suite/bin/zot" "$suite/bin/velmora-tavel"
# Real dynamic programs, so that the library probe has something to read.
cp /bin/true "$suite/libexec/tavel.bin"
cp /bin/true "$suite/libexec/gdb"
cp "$icon_tool" "$suite/libexec/xdg-icon-resource"
cp "$menu_tool" "$suite/libexec/xdg-desktop-menu"
chmod 0755 "$suite/libexec/"*
for size in 16 24 32 48; do
    mkdir -p "$suite/icons/${size}x${size}"
    convert "$icons/${size}x${size}/velmora-tavel.png" \
        "PNG32:$suite/icons/${size}x${size}/velmora-tavel.png"
done
cat > "$suite/icons/velmora-tavel.desktop" <<'TEXT'
[Desktop Entry]
Type=Application
Name=Velmora Tavel
GenericName=Parallel debugger
Comment=Debug and profile parallel programs
Exec=velmora-tavel %F
Icon=velmora-tavel
Terminal=false
Categories=Development;Debugger;
MimeType=application/x-vyn;
TEXT
cat > "$suite/doc/RELEASE-NOTES" <<'TEXT'
Velmora Tavel 25.1.3 release notes (sample)

    This sample tree holds two small programs, the desktop menu entry and its icons.
    Installing it shows what the installer does; nothing in it needs a cluster.
TEXT
# Group-writable, which the common umask 022 takes away: an installation shows whether it kept
# the archive's modes.
chmod 0664 "$suite/doc/RELEASE-NOTES"
cat > "$suite/vyn-mime.xml" <<'TEXT'
<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-vyn">
    <comment>Velmora VYN profile</comment>
    <glob pattern="*.vyn"/>
  </mime-type>
</mime-info>
TEXT
cat > "$suite/post-install.sh" <<'TEXT'
#!/bin/sh
# Leaves a trace beside itself, so that a run can be seen.
date > "$(dirname "$0")/post-install.ran"
TEXT
chmod 0755 "$suite/post-install.sh"
chmod 0755 "$suite"
find "$suite" -exec touch -h -d '2024-02-03 04:05:06 UTC' {} +

# Only now, with everything the sample is made from at hand, does the earlier one go.
echo "make-sample-dist: writing $target"
rm -rf "$target"
mkdir -p "$target/bin" "$target/lib"
echo "Made by scripts/make-sample-dist.sh, which may remove this directory to make it anew." \
    > "$target/$marker"
cp "$installer" "$target/bin/installer"
chmod 0755 "$target/bin/installer"
ln -s "$plugins" "$target/lib/plugins"

if [ "$tree" -eq 1 ]; then
    echo "make-sample-dist: unpacked tree in $target/suite"
    mkdir "$target/suite"
    cp -a "$suite/." "$target/suite/"
    echo "make-sample-dist: done: cd $target/suite && ../bin/installer"
else
    echo "make-sample-dist: tavel.tgz"
    tar -C "$suite" --sort=name --owner=0 --group=0 -czf "$target/tavel.tgz" .
    cp -a "$suite/license_terms" "$target/license_terms"
    echo "make-sample-dist: done: $target/bin/installer"
fi
