#include "forms/amazon_account_form/amazon_account_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
