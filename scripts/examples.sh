# Sourced, after prefix.sh and inside a prefix: runs a node manager, services and clients as a user would, each as its
# own process of the prefix. run_examples runs the example node manager, the service and the C client of one folder, and
# fails unless every step of the client answered.

# The client prints one line for each step that got the right answer.
client_steps=("shared memory   NodeEcho" "direct channel  Greeter" "TCP             Greeter" "broadcast       Greeter")

# A TCP port that nothing holds now. Ports are the machine's, whatever the prefix.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'
}

scene_fail() {
    echo "$scene_caller: $1" >&2
    tail -n +1 "$scene_logs"/*.log >&2
    exit 1
}

# open_scene CALLER LOGS: the programs that follow keep their output in LOGS, as NAME.log.
open_scene() {
    scene_caller=$1
    scene_logs=$2
    scene_servers=()
    mkdir -p "$scene_logs"

    # The node manager listens, as the client dials, on "Remote Management Port": a free one, since others may run.
    scene_port=$(free_port)
    "${wine[@]}" reg add 'HKLM\Software\Ostrel, Inc.\Ostrel Tavisk\Node Manager' /v 'Remote Management Port' \
        /d "$scene_port" /f >"$scene_logs/reg.log" 2>&1 || scene_fail "could not write the registry"
    # Servers run until their input ends. That is one pipe, which only this shell holds open, as descriptor 3.
    mkfifo "$scene_logs/input"
    exec 3<>"$scene_logs/input"
}

scene_program() {
    timeout --foreground --kill-after 5 120 "${wine[@]}" "$@"
}

# start_server PROGRAM [ARGUMENT...]: runs until the scene closes.
start_server() {
    local name
    name=$(basename "$1" .exe)
    scene_program "$@" <"$scene_logs/input" >"$scene_logs/$name.log" 2>&1 3>&- &
    scene_servers+=("$name:$!")
}

# start_node_manager PROGRAM [ARGUMENT...]: a server that says "ready" once it listens.
start_node_manager() {
    start_server "$@"
    local name=${scene_servers[-1]%:*} pid=${scene_servers[-1]##*:}
    until grep -qs ready "$scene_logs/$name.log"; do
        kill -0 "$pid" 2>/dev/null || scene_fail "the node manager $name did not start"
        sleep 0.1
    done
}

# run_client PROGRAM [ARGUMENT...]: fails unless it ends with 0. Its output is in LOGS/NAME.log, without carriage returns.
run_client() {
    local name
    name=$(basename "$1" .exe)
    scene_program "$@" >"$scene_logs/$name.log" 2>&1 </dev/null 3>&- || scene_fail "the client $name failed"
    sed -i 's/\r$//' "$scene_logs/$name.log"
}

# close_scene: ends the servers' input, and fails unless each stops in good order.
close_scene() {
    exec 3>&-
    local server
    for server in "${scene_servers[@]}"; do
        wait "${server##*:}" || scene_fail "${server%:*} did not stop in good order"
    done
}

# run_examples CALLER FOLDER
run_examples() {
    local folder=$2
    open_scene "$1" "$WINEPREFIX/examples"
    start_node_manager "$folder/qvnd.exe"
    start_server "$folder/greeter.exe"
    echo "The node manager and the greeter service are running. A C client asks:"

    run_client "$folder/client.exe"
    sed 's/^/  /' "$scene_logs/client.log"
    local step
    for step in "${client_steps[@]}"; do
        grep -q "^$step " "$scene_logs/client.log" || scene_fail "the client took no step \"$step\""
    done

    close_scene
    echo "Every answer was right, and everything has stopped."
}
