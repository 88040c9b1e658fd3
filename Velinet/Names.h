// The driver's and its controllers' names (the component-name protocols).
#pragma once

// Frees the controller-name table when one was built (the driver's Stop).
void ControllerNameTableRelease();
