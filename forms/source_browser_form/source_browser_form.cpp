#include "forms/source_browser_form/source_browser_form.h"
