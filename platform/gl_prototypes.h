/* The system's OpenGL headers with prototypes, used in place of the toolkit backend's bundled
   loader (which writes one entry past its function table). Mesa's libGL exports every core
   entry point this code uses. */
#pragma once
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
