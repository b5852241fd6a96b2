#pragma once

// Test hook of the CRAS client library: how many of its objects are alive, so that a test can
// prove that every path releases what it created exactly once.

#ifdef KEL_HIDE_STANDIN_EXTRAS
#error "a test hook of the stand-in: the platform has no such header"
#endif

namespace cras_testing {

struct LiveObjects {
  int clients = 0;        // created and not yet destroyed
  int formats = 0;        // audio formats
  int stream_params = 0;  // stream parameter sets
  int threads = 0;        // library threads running
  int streams = 0;        // streams added and not yet removed, over all clients

  bool operator==(const LiveObjects&) const = default;
};

LiveObjects GetLiveObjects();

}  // namespace cras_testing
