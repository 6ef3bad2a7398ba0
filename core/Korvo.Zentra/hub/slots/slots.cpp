#include "hub/slots/slots.h"

namespace zentra::hub::slots {

Services& Get() {
  static auto* services = new Services();  // lives for the whole process
  return *services;
}

}  // namespace zentra::hub::slots
