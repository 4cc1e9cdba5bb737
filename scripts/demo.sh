#!/usr/bin/env bash
# The main job: builds the installer, makes a sample distribution under build/demo and installs
# it from there into build/demo/installed, with fake XDG homes so that no real menu is touched.
# With a display the wizard opens for you; without one it runs under a private Xvfb, is walked
# through a whole installation with xdotool and a screenshot of every page is saved, each beside
# the wizard's own report of the state it shows (NAME.state).
#
#   scripts/demo.sh [--build DIR] [--out DIR]
#
# --build uses an existing, configured build tree instead of making one, and builds there what the
# demo needs (the installer and the window-closing helper of the tests); --out puts everything the
# demo writes into DIR instead of build/demo.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=""
demo="$top/build/demo"
usage() {
    echo "usage: $0 [--build DIR] [--out DIR]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
    --build)
        [ $# -ge 2 ] || usage
        if [ ! -d "$2" ]; then
            echo "demo: $2 is no directory; name a configured build tree with --build" >&2
            exit 1
        fi
        build="$(cd "$2" && pwd)"
        shift 2 ;;
    --out) [ $# -ge 2 ] || usage; mkdir -p "$2"; demo="$(cd "$2" && pwd)"; shift 2 ;;
    *) usage ;;
    esac
done
dist="$demo/sample-dist"
dest="$demo/installed/velmora-tavel"
fake="$demo/fake-home"
shots="$demo/screenshots"

if [ -z "$build" ]; then
    echo "demo: checking packages"
    bash "$top/scripts/deps.sh"
    build="$demo"
    echo "demo: configuring $build"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVEL_SANITIZE=OFF >/dev/null
elif [ ! -f "$build/CMakeCache.txt" ]; then
    echo "demo: $build is not a configured build tree (no CMakeCache.txt); configure it with" \
        "cmake -S $top -B $build -G Ninja, or leave out --build" >&2
    exit 1
elif grep -Eiq '^TAVEL_BUILD_TESTS:BOOL=(OFF|0|NO|N|FALSE)$' "$build/CMakeCache.txt"; then
    # The window-closing helper is one of the test programs.
    echo "demo: $build is configured without the tests, whose window-closing helper the demo" \
        "needs; reconfigure it with -DTAVEL_BUILD_TESTS=ON, or leave out --build" >&2
    exit 1
fi
echo "demo: building the installer and the window-closing helper in $build"
if ! cmake --build "$build" --target installer closewindow; then
    echo "demo: could not build the installer and closewindow in $build" >&2
    exit 1
fi
installer_program="$build/installer/bin/installer"
closewindow="$build/tests/installer/closewindow"

echo "demo: making the sample distribution"
bash "$top/scripts/make-sample-dist.sh" "$dist" "$installer_program"

echo "demo: fresh destination $dest and fake XDG homes in $fake"
rm -rf "$dest" "$fake" "$shots"
# The system-wide places inside the fake ones as well, for a run as root that picks All Users.
mkdir -p "$(dirname "$dest")" "$fake/home" "$fake/data" "$fake/config" "$fake/configdirs" \
    "$fake/datadirs/applications" "$fake/datadirs/desktop-directories" "$fake/stubbin"
# The file association would go to the system's MIME database; a stub keeps a note instead.
cat > "$fake/stubbin/xdg-mime" <<STUB
#!/bin/sh
echo "xdg-mime \$*" >> "$fake/xdg-mime.log"
STUB
chmod 0755 "$fake/stubbin/xdg-mime"

# Nothing of the caller's environment but the display: the installer must start without help.
run_installer() {
    env -i DISPLAY="$1" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} LANG=C.UTF-8 \
        HOME="$fake/home" XDG_DATA_HOME="$fake/data" XDG_CONFIG_HOME="$fake/config" \
        XDG_DATA_DIRS="$fake/datadirs" XDG_CONFIG_DIRS="$fake/configdirs" \
        XDG_UTILS_INSTALL_MODE=user KDE_FULL_SESSION=true \
        PATH="$fake/stubbin:/usr/bin:/bin" TAVEL_DEBUG_INSTALLER=1 \
        ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
        "$dist/bin/installer" "$dest"
}

report() {
    echo
    echo "demo: installed into $dest:"
    (cd "$dest" && find . -maxdepth 2 | sort | sed 's/^/    /')
    if [ -f "$dest/icons/velmora-tavel.desktop" ]; then
        echo "demo: its desktop file now reads:"
        grep -E '^(Name|GenericName|Exec)=' "$dest/icons/velmora-tavel.desktop" | sed 's/^/    /'
    fi
    echo "demo: icons and menu entry in the fake home $fake:"
    (cd "$fake" && find data config -type f | sort | sed 's/^/    /')
    if [ -f "$fake/xdg-mime.log" ]; then
        echo "demo: file association:"
        sed 's/^/    /' "$fake/xdg-mime.log"
    fi
}

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "demo: opening the wizard on $DISPLAY; install to the offered $dest"
    status=0
    run_installer "$DISPLAY" || status=$?
    echo "demo: the installer ended with status $status"
    [ -d "$dest" ] && report
    exit "$status"
fi

echo "demo: no display; running the wizard under a private Xvfb"
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run scripts/deps.sh as root" >&2; exit 1; }
done
mkdir -p "$shots"
fifo="$(mktemp -u)"
mkfifo "$fifo"
# -noreset: a server that resets as its last client leaves can turn the next one away; -r: a key
# whose release comes late on a loaded machine must not repeat and take two steps.
# private-keymaps.sh keeps a root server's keymaps out of the machine's /var/lib/xkb.
"$top/scripts/private-keymaps.sh" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset -r 3>"$fifo" 2>/dev/null &
xvfb_pid=$!
installer_pid=""
# The archive reaches the wizard through a FIFO, fed here, so that the install page can be shown
# half way; the real file is put back at the end.
archive="$dist/tavel.tgz"
archive_bytes="$demo/tavel.tgz.bytes"
cleanup() {
    [ -n "$installer_pid" ] && kill "$installer_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -f "$fifo"
    if [ -f "$archive_bytes" ]; then
        rm -f "$archive"
        mv "$archive_bytes" "$archive"
    fi
}
trap cleanup EXIT
read -r -t 20 number <"$fifo" || { echo "demo: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
unset XAUTHORITY
echo "demo: Xvfb on $DISPLAY"
mv "$archive" "$archive_bytes"
mkfifo "$archive"

log="$demo/installer.log"
run_installer "$DISPLAY" >"$log" 2>&1 &
installer_pid=$!

fail() {
    echo "demo: $*; see $log" >&2
    exit 1
}
wait_for_window() {
    local name="$1" id=""
    for _ in $(seq 600); do
        id="$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n1 || true)"
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    fail "no window \"$name\" appeared"
}
# The wizard reports each state it settles in as a "wizard: ..." line; the last one is now.
state() { grep -a '^wizard: ' "$log" | tail -n1; }
wait_for_state() {
    for _ in $(seq 600); do
        state | grep -Eq -- "$1" && return 0
        sleep 0.05
    done
    fail "the wizard never reached the state /$1/ (last: $(state))"
}
wait_for_line() {
    for _ in $(seq 600); do
        grep -aEq -- "$1" "$log" && return 0
        sleep 0.05
    done
    fail "no line /$1/ from the installer"
}
key() {
    xdotool windowfocus --sync "$wizard"
    xdotool key --clearmodifiers "$1"
}
# Types a key and waits for the state it leads to.
step() {
    key "$1"
    wait_for_state "$2"
}
picture() { import -window "$1" -depth 8 rgb:- 2>/dev/null | md5sum; }
# The reported state is painted by now; two equal pictures in a row make sure of it.
shot() {
    local before now
    before="$(picture "$2")"
    for _ in $(seq 100); do
        sleep 0.1
        now="$(picture "$2")"
        [ "$now" = "$before" ] && break
        before="$now"
    done
    import -window root "$shots/$1.png"
    state >"$shots/$1.state"
    echo "demo: page $1 -> $shots/$1.png"
}

wizard="$(wait_for_window '^Velmora Tavel Installer$')"
wait_for_state 'page=0 .*next=1'
shot 01-welcome "$wizard"
step Return 'page=1 .*next=0'
shot 02-licence "$wizard"
step alt+a 'page=1 .*next=1 .*checked=acceptRadioButton '
shot 03-licence-accepted "$wizard"
step Return 'page=2 '
# The fake homes are for one user; as root All Users would be the default.
step alt+j 'page=2 .*checked=justForMeRadioButton '
shot 04-install-type "$wizard"
step Return 'page=3 .*next=1'
shot 05-destination "$wizard"
step Return 'page=4 .*commit=1'
shot 06-ready "$wizard"
key Return
# The count reads the whole archive; the extraction gets half of it until the picture is taken.
cat "$archive_bytes" >"$archive"
wait_for_line '^status: Copying files$'
size="$(stat -c %s "$archive_bytes")"
half=$((size / 2))
exec 7>"$archive"
head -c "$half" "$archive_bytes" >&7
wait_for_state 'page=5 .*progress=[1-9][0-9]?$'
shot 07-install "$wizard"
tail -c "+$((half + 1))" "$archive_bytes" >&7
exec 7>&-
wait_for_state 'page=102 .*finish=1'
shot 08-finished "$wizard"
key Return
notes="$(wait_for_window '^RELEASE-NOTES$')"
shot 09-release-notes "$notes"
"$closewindow" "$notes"
status=0
wait "$installer_pid" || status=$?
installer_pid=""
echo "demo: the installer ended with status $status (its output: $log)"
echo "demo: screenshots of every page are in $shots"
report
exit "$status"
