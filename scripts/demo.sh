#!/usr/bin/env bash
# The main job: builds the installer, makes a sample distribution under build/demo and installs
# it from there into build/demo/installed, with fake XDG homes so that no real menu is touched.
# With a display the wizard opens for you; without one it runs under a private Xvfb, is walked
# through a whole installation with xdotool and a screenshot of every page is saved.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo="$top/build/demo"
dist="$demo/sample-dist"
dest="$demo/installed/velmora-tavel"
fake="$demo/fake-home"
shots="$demo/screenshots"

echo "demo: checking packages"
bash "$top/scripts/deps.sh"

echo "demo: configuring $demo"
cmake -S "$top" -B "$demo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVEL_SANITIZE=OFF >/dev/null
echo "demo: building the installer"
cmake --build "$demo" --target installer closewindow

echo "demo: making the sample distribution"
bash "$top/scripts/make-sample-dist.sh" "$dist" "$demo/installer/bin/installer"

echo "demo: fresh destination $dest and fake XDG homes in $fake"
rm -rf "$dest" "$fake" "$shots"
mkdir -p "$(dirname "$dest")" "$fake/home" "$fake/data" "$fake/config" "$fake/datadirs" \
    "$fake/configdirs" "$fake/stubbin"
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
        PATH="$fake/stubbin:/usr/bin:/bin" \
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
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb_pid=$!
installer_pid=""
cleanup() {
    [ -n "$installer_pid" ] && kill "$installer_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -f "$fifo"
}
trap cleanup EXIT
read -r -t 20 number <"$fifo" || { echo "demo: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
unset XAUTHORITY
echo "demo: Xvfb on $DISPLAY"

run_installer "$DISPLAY" >"$demo/installer.log" 2>&1 &
installer_pid=$!

wait_for_window() {
    local name="$1" id=""
    for _ in $(seq 200); do
        id="$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n1 || true)"
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    echo "demo: no window \"$name\" appeared; see $demo/installer.log" >&2
    return 1
}
picture() { import -window "$1" -depth 8 rgb:- 2>/dev/null | md5sum; }
shot() {
    import -window root "$shots/$1.png"
    echo "demo: page $1 -> $shots/$1.png"
}
# Types a key and waits until the wizard's picture changes, so each step has been taken.
step() {
    local window="$1" key="$2" before
    before="$(picture "$window")"
    xdotool windowfocus --sync "$window"
    xdotool key --clearmodifiers "$key"
    for _ in $(seq 200); do
        [ "$(picture "$window")" != "$before" ] && return 0
        sleep 0.05
    done
    echo "demo: the wizard did not react to $key; see $demo/installer.log" >&2
    return 1
}

wizard="$(wait_for_window '^Velmora Tavel Installer$')"
shot 01-welcome
step "$wizard" Return && shot 02-licence
step "$wizard" alt+a && shot 03-licence-accepted
step "$wizard" Return && shot 04-install-type
step "$wizard" Return && shot 05-destination
step "$wizard" Return && shot 06-ready
step "$wizard" Return && shot 07-install
for _ in $(seq 300); do
    [ -f "$dest/.installed" ] && [ ! -e "$dest/post-install.sh" ] && break
    sleep 0.1
done
sleep 0.5
shot 08-finished
step "$wizard" Return || true
notes="$(wait_for_window '^RELEASE-NOTES$')"
shot 09-release-notes
"$demo/tests/installer/closewindow" "$notes"
status=0
wait "$installer_pid" || status=$?
installer_pid=""
echo "demo: the installer ended with status $status (its output: $demo/installer.log)"
echo "demo: screenshots of every page are in $shots"
report
exit "$status"
