# Sourced by the rig scripts: netns_pair NS PEER makes the two namespaces
# and the veth pair between them: eth0 192.0.2.2/24 in NS, where the runtime
# runs, and peer0 192.0.2.1/24 in PEER, each with its broadcast address
# (192.0.2.255, where zelkctl in PEER sends its discovery).
netns_pair() {
  ip netns add "$1"
  ip netns add "$2"
  ip -n "$2" link add peer0 type veth peer name eth0 netns "$1"
  ip -n "$2" addr add 192.0.2.1/24 brd + dev peer0
  ip -n "$2" link set lo up
  ip -n "$2" link set peer0 up
  ip -n "$1" link set lo up
  ip -n "$1" addr add 192.0.2.2/24 brd + dev eth0
  ip -n "$1" link set eth0 up
}
