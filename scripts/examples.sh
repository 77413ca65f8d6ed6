# Sourced, after prefix.sh and inside a prefix: runs the example node manager, the service and the C client of one
# folder as a user would, each as its own process of the prefix, and fails unless every step of the client answered.

# The client prints one line for each step that got the right answer.
client_steps=("shared memory   NodeEcho" "direct channel  Greeter" "TCP             Greeter" "broadcast       Greeter")

examples_fail() {
    echo "$examples_caller: $1" >&2
    tail -n +1 "$WINEPREFIX"/*.log >&2
    exit 1
}

# run_examples CALLER FOLDER
run_examples() {
    examples_caller=$1
    local folder=$2

    run() {
        timeout --foreground --kill-after 5 120 "${wine[@]}" "$folder/$1.exe" "${@:2}"
    }
    # Both servers run until their input ends. That is one pipe, which only this shell holds open, as descriptor 3.
    start() {
        run "$@" <"$WINEPREFIX/input" >"$WINEPREFIX/$1.log" 2>&1 3>&- &
    }

    # The node manager listens, as the client dials, on "Remote Management Port": a free one, since others may run.
    local port
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
    "${wine[@]}" reg add 'HKLM\Software\Ostrel, Inc.\Ostrel Tavisk\Node Manager' /v 'Remote Management Port' \
        /d "$port" >"$WINEPREFIX/reg.log" 2>&1 || examples_fail "could not write the registry"
    mkfifo "$WINEPREFIX/input"
    exec 3<>"$WINEPREFIX/input"

    start qvnd
    local node_manager=$!
    until grep -qs ready "$WINEPREFIX/qvnd.log"; do
        kill -0 $node_manager 2>/dev/null || examples_fail "the node manager did not start"
        sleep 0.1
    done
    start greeter
    local service=$!
    echo "The node manager and the greeter service are running. A C client asks:"

    run client >"$WINEPREFIX/client.log" 2>&1 </dev/null 3>&- || examples_fail "the client failed"
    tr -d '\r' <"$WINEPREFIX/client.log" | sed 's/^/  /'
    local step
    for step in "${client_steps[@]}"; do
        grep -q "^$step " "$WINEPREFIX/client.log" || examples_fail "the client took no step \"$step\""
    done

    exec 3>&-
    wait $service || examples_fail "the greeter did not stop in good order"
    wait $node_manager || examples_fail "the node manager did not stop in good order"
    echo "Every answer was right, and everything has stopped."
}
