// Inputs of the packet-link fuzz target made of real packets: each a header and payload read
// carrying one packet a camera sends (events, temperatures, responses to a waiting request,
// firmware-update and log-transfer steps, errors), plus a few broken reads.
#ifndef CAMERAD_FUZZ_PACKET_LINK_SEEDS_H_
#define CAMERAD_FUZZ_PACKET_LINK_SEEDS_H_

#include <string>
#include <utility>
#include <vector>

// (name, input) pairs.
std::vector<std::pair<std::string, std::string>> PacketLinkSeeds();

#endif  // CAMERAD_FUZZ_PACKET_LINK_SEEDS_H_
