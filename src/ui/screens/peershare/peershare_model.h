// The data of the private share screen (peershare): the recipients the
// user added and has not saved yet.  UI thread.
#pragma once

#include <vector>

#include "base/json.h"

namespace orvacloud::main {

struct PeerShareModel {
    std::vector<Json> share_recipient_data;

    void reset() { *this = PeerShareModel{}; }
};

inline PeerShareModel& peershare_model() {
    static PeerShareModel model;
    return model;
}

}  // namespace orvacloud::main
