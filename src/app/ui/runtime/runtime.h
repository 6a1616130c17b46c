// Everything the generated accessors and the binding code need of the runtime.
#pragma once

#include "app/ui/runtime/component.h"
#include "app/ui/runtime/event_loop.h"
#include "app/ui/runtime/model.h"
#include "app/ui/runtime/types.h"
#include "app/ui/runtime/value.h"
