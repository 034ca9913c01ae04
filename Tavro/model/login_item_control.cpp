#include "Tavro/model/login_item_control.h"
