#include "forms/sql_link_form_base/sql_link_form_base.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
