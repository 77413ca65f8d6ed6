# Sourced: throw-away Wine prefixes. The user's own prefix is never touched.

export LC_ALL=C.UTF-8 WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

template=${RELAYMESH_WINE_TEMPLATE:-$root/build/wine-template}

# A randomly placed Unix heap now and then covers an address that Wine needs, and that process then fails to start.
wine=(setarch --addr-no-randomize wine)
setarch --addr-no-randomize true 2>/dev/null || wine=(wine)

# Ends every process of the prefix and removes the server's folder.
stop_wine() {
    wineserver -k 2>/dev/null || true
    wineserver -w
    local server_folder
    server_folder=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || return 0
    [[ $server_folder != wine-* ]] || rm -rf "${TMPDIR:-/tmp}/$server_folder" "/tmp/$server_folder"
    rm -f "$WINEPREFIX/wineserver"
}

# A whole prefix is slow to make and large, so there is one, and the others borrow its Windows folder.
make_template() (
    mkdir -p "$(dirname "$template")"
    exec 9>"$template.lock"
    flock 9
    [ ! -e "$template/.complete" ] || return 0
    rm -rf "$template"
    mkdir "$template"
    export WINEPREFIX=$template
    { wineboot -i && wine winecfg -v win10; } >"$template.log" 2>&1 9>&- || { cat "$template.log" >&2; return 1; }
    stop_wine
    # The profile's folders would otherwise lead into the user's home.
    find "$template/drive_c/users" -type l -print0 | while IFS= read -rd '' link; do rm "$link" && mkdir "$link"; done
    echo disable >"$template/.update-timestamp"
    touch "$template/.complete"
)

# Makes a prefix that lasts until the calling script exits, however that happens.
enter_prefix() {
    make_template
    WINEPREFIX=$(mktemp -d -t relaymesh-prefix.XXXXXX)
    export WINEPREFIX
    trap 'stop_wine; rm -rf "$WINEPREFIX"' EXIT
    trap 'exit 130' INT TERM HUP

    cp "$template"/*.reg "$template/.update-timestamp" "$WINEPREFIX"
    mkdir -p "$WINEPREFIX/dosdevices" "$WINEPREFIX/drive_c/ProgramData"
    cp -r "$template/drive_c/users" "$WINEPREFIX/drive_c"
    ln -s "$template/drive_c/windows" "$WINEPREFIX/drive_c/windows"
    ln -s ../drive_c "$WINEPREFIX/dosdevices/c:"
    ln -s / "$WINEPREFIX/dosdevices/z:"
}
