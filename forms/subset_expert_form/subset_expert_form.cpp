#include "forms/subset_expert_form/subset_expert_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
