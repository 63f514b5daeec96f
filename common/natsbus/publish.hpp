// The header map of a bus message, as sent by PublishCore and received by
// handlers. Bus::PublishCore itself is declared with Bus in natsbus.hpp.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mirn::natsbus {

// Header name → its values, in the order the names were first added. Names
// are case-sensitive; a name appears once.
using Headers = std::vector<std::pair<std::string, std::vector<std::string>>>;

}  // namespace mirn::natsbus
