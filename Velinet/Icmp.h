// ICMP: echo requests answered by the service, redirects applied to the children's route caches, error
// messages and other queries handed to the children that want them.
#pragma once

#include "Net/Packet.h"
#include "Uefi/Ip4.h"
#include "Uefi/Types.h"
#include "Velinet/IcmpMessage.h"

struct IPV4_SERVICE_CONTEXT;

// Every received ICMP datagram: header is its IPv4 header in host order, packet its payload. Owns the packet;
// the status says what became of the message (errors mean a drop).
[[nodiscard]] EFI_STATUS IcmpInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header, PACKET_BUFFER* packet);
[[nodiscard]] EFI_STATUS IcmpQueryInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                        PACKET_BUFFER* packet);
[[nodiscard]] EFI_STATUS IcmpErrorInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                        PACKET_BUFFER* packet);
[[nodiscard]] EFI_STATUS IcmpRedirectInput(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                           PACKET_BUFFER* packet, const ICMP_ERROR_HEAD* errorHead);
// Answers an echo request through the output path; releases the request.
[[nodiscard]] EFI_STATUS IcmpEchoReply(IPV4_SERVICE_CONTEXT* service, EFI_IP4_HEADER* header,
                                       PACKET_BUFFER* request);
