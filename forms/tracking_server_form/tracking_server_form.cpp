#include "forms/tracking_server_form/tracking_server_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
