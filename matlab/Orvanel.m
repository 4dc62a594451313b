%ORVANEL  Remove the specular highlights from one colour photograph.
%   DIFFUSE = ORVANEL(IMG) returns the diffuse image of IMG: the same
%   photograph with its specular highlights (the white, mirror-like
%   reflections) removed. IMG is an M-by-N-by-3 double array holding the
%   red, green and blue planes on a 0-255 scale; DIFFUSE is a double array
%   of the same size and scale.
%
%   The removal works on chromaticity. It builds a specular-free reference
%   image, then over a falling series of 51 thresholds finds pixels whose
%   local change in intensity disagrees with the reference and reconciles
%   them with their neighbours by taking away an achromatic (white) amount.
%
%   Input
%     IMG must be a real, full array of class double (not single, integer,
%     logical, char, cell, struct, sparse or complex), of size M-by-N-by-3
%     with M >= 1 and N >= 1, and with at most 2147483647 values in all
%     (M*N*3). An M-by-N-by-3-by-1 array is M-by-N-by-3 and is accepted.
%     The values are meant to lie on 0-255; convert 8-bit images with
%     double(img).
%
%   Precision
%     Every value is rounded to the nearest single-precision number on
%     entry and all the arithmetic is single precision, so DIFFUSE holds
%     single-precision values exactly (as doubles). Results are reproducible
%     bit for bit across machines and compilers. An image with fewer than
%     three rows or three columns has no interior pixel to work on and comes
%     back unchanged apart from that rounding: DIFFUSE is
%     double(single(IMG)).
%
%   Side effects of every call
%     - The specular-free reference image is written to the file
%       "specular_free.ppm" (binary 8-bit PPM, M rows of N pixels) in the
%       current folder, overwriting any file of that name. Change folder
%       with cd first to keep it elsewhere; a folder that cannot be
%       written is skipped silently.
%     - A threshold trace is printed on the process's standard output: "*"
%       for each of the 51 passes, one "." per sweep, then ": " and the next
%       threshold and a line feed. In Octave it appears in the terminal but
%       is not captured by evalc; in the MATLAB desktop it goes to the
%       terminal MATLAB was started from, not to the Command Window.
%     - Five progress messages are printed in the command window, in this
%       order, each ending in a carriage return and no line feed:
%         Specularity removal is started
%         Ready to be processd
%         Specular has been removed
%         Array has been formed
%         Specularity removal is finished
%
%   Errors
%     A bad argument is refused before any message is printed and before
%     any file is written. The identifiers:
%       Orvanel:nrhs         not exactly one input
%       Orvanel:nlhs         more than one output requested
%       Orvanel:notDouble    IMG is not of class double
%       Orvanel:sparse       IMG is a sparse matrix
%       Orvanel:complex      IMG is complex
%       Orvanel:notRGB       IMG is not M-by-N-by-3 (a matrix, M-by-N-by-4,
%                            M-by-N-by-3-by-2, ...)
%       Orvanel:empty        M or N is zero
%       Orvanel:tooLarge     M*N*3 exceeds 2147483647
%       Orvanel:outOfMemory  memory ran out during the removal; nothing is
%                            returned and everything it allocated is freed
%       Orvanel:internal     an internal check of the removal failed; the
%                            message carries its report (please send it to
%                            the Orvanel developers)
%       Orvanel:interrupted  Ctrl-C in MATLAB (see below)
%
%   Interrupting (Ctrl-C)
%     The removal asks the host between sweeps whether an interrupt is
%     pending, and a call stopped there returns nothing and leaves nothing
%     allocated; specular_free.ppm may already have been written.
%     - Octave: Ctrl-C ends the call as Octave's own interrupt, back at the
%       prompt with no output assigned (unwind_protect cleanups run; like
%       any interrupt, it is not caught by try/catch). Other signals are
%       handled and the call goes on.
%     - MATLAB: the module asks MATLAB's undocumented utIsInterruptPending
%       (found at run time in its libut library); Ctrl-C ends the call with
%       the error Orvanel:interrupted, or as MATLAB's own interruption.
%     - A host without such a check cannot interrupt a call: it runs to its
%       end.
%
%   Example
%     img = double(imread('photo.png'));    % uint8 0-255 -> double 0-255
%     diffuse = Orvanel(img);
%     imshow(uint8(diffuse))
%
%   Orvanel is a compiled MEX function; this file holds only its help.
%   Build it with build_orvanel (MATLAB or Octave), or install the Octave
%   package orvanel and run "pkg load orvanel".
