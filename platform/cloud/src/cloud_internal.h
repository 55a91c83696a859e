// State shared by the cloud library's sources.
#pragma once

namespace vtq::cloud {
// true between vtqcloud_init and vtqcloud_term
bool started_plain();
}  // namespace vtq::cloud
