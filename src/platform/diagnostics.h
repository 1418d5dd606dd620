// "--timertest" and "--sleeptest"
#pragma once

void timer_test();
void sleep_test();
