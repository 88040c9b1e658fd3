# The host platform's network: DPC, segments, NICs, managed network, ARP, AF_PACKET ports.
target_sources(HostPlatform PRIVATE
  Net/Arp.cpp
  Net/Dhcp4.cpp
  Net/Dpc.cpp
  Net/Ipsec.cpp
  Net/Ethernet.cpp
  Net/ManagedNetwork.cpp
  Net/Network.cpp
  Net/Nic.cpp
  Net/PacketPort.cpp
  Net/Pcap.cpp
  Net/Segment.cpp
  Net/ServiceChildren.cpp)
