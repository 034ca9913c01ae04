#include "Tavro/settings/login_item_control.h"
