#pragma once
// Numbers in the application's own texts ("1.5 GB", "CPU: 3.2%"): always with a decimal point
// and no grouping, whatever locale the process runs in. printf and QString::number(double)
// would follow LC_NUMERIC, which QApplication takes from the environment.
#include <string>

namespace parlowen {

// `value` with exactly `decimals` digits after the point, rounded as "%.Nf" rounds ("1.5",
// "-0.0", "inf", "nan"). `decimals` is taken within 0 to 30.
std::string decimalText(double value, int decimals);

}  // namespace parlowen
