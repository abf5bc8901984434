#include "forms/spreadsheet_roundtrip_form/spreadsheet_roundtrip_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
