#include "forms/source_chosen_item_form/source_chosen_item_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
