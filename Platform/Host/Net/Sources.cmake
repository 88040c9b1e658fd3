# The host platform's network: DPC, segments, NICs, managed network, ARP, DHCP4, MTFTP4, AF_PACKET ports.
target_sources(HostPlatform PRIVATE
  Net/Arp.cpp
  Net/Dhcp4.cpp
  Net/Dpc.cpp
  Net/Ipsec.cpp
  Net/Ethernet.cpp
  Net/ManagedNetwork.cpp
  Net/Mtftp4.cpp
  Net/Network.cpp
  Net/Nic.cpp
  Net/PacketPort.cpp
  Net/Pcap.cpp
  Net/Segment.cpp
  Net/ServiceChildren.cpp
  Net/Udp4.cpp)
