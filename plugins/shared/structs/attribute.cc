/*
 * Checks an attribute's unit first and its value slots second, returning the first error found.
 */
#include "plugins/shared/structs/attribute.h"

namespace structs {

common::Error Attribute::Validate() const {
  if (!Unit.empty() && LookupUnit(Unit) == nullptr) {
    return common::Error::Msg("unrecognized unit " + common::Quote(Unit));
  }
  if (!Unit.empty() && (String.has_value() || Bool.has_value())) {
    return common::Error::Msg("unit can not be specified on a boolean or string attribute");
  }
  // Counts slots that are present, whatever they hold: Int 0 with Bool false and no unit gives 2
  // and is refused.
  const int set = static_cast<int>(Float.has_value()) + static_cast<int>(Int.has_value()) +
                  static_cast<int>(String.has_value()) + static_cast<int>(Bool.has_value());
  if (set == 0) return common::Error::Msg("no attribute value set");
  if (set > 1) return common::Error::Msg("only one attribute value may be set");
  return common::Error();
}

}  // namespace structs
