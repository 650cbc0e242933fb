#include "Platform/AccessibleElements.h"

AccessibleElements::~AccessibleElements() = default;

