%ORVANEL  Remove the specular highlights from one colour photograph.
%   DIFFUSE = ORVANEL(IMG) returns the diffuse image of IMG: the same
%   photograph with its specular highlights (the white, mirror-like
%   reflections) removed. IMG is an M-by-N-by-3 array holding the red,
%   green and blue planes: uint8 or uint16 as imread gives them, or double
%   or single on a 0-255 scale (or on 0-1 with 'Range', 1). DIFFUSE has
%   the same size and scale, and is a double array unless 'OutputClass'
%   asks for IMG's class.
%
%   What to expect (see docs/method.md for pictures and figures)
%     - The result is darker than the image: white and near-white are
%       taken for highlight, so most of their brightness is removed.
%     - The first row and the first column never change; the last row and
%       column change only as the neighbour of a highlight candidate.
%     - Clipped highlights (pure white) and grey pixels, r = g = b, are
%       never changed: a saturated highlight keeps its white core.
%     - Values are expected on 0-255: on a 0-1 scale every pixel is dark
%       (all three channels below 10), nothing is removed, and the call
%       warns (Orvanel:allDark); pass such an image with 'Range', 1.
%
%   DIFFUSE = ORVANEL(IMG, NAME, VALUE, ...) sets options; every one is
%   optional, and the defaults give the behaviour described below.
%     'Threads'       threads for the removal: 0 (default) means the number
%                     that pays for the image's size (1 below 120,000
%                     pixels, 2 below 1.5 million, 3 above). The result
%                     does not depend on it.
%     'Trace'         true (default) prints the threshold trace on
%                     standard output; false prints none.
%     'SpecularFree'  the file to write the specular-free image to
%                     (default 'specular_free.ppm', in the current
%                     folder); '' writes no file. A name you give is
%                     written as cp writes: a link is written through, a
%                     device or FIFO ('/dev/null') is written into, never
%                     replaced; one that cannot be written gives the
%                     warning Orvanel:sideFileNotWritten.
%     'Messages'      true (default) prints the five progress messages in
%                     the command window; false prints none.
%     'Range'         255 (default): a double or single IMG is on 0-255.
%                     1: it is on 0-1 (im2double): each value is taken as
%                     single(v) * 255 and each result value d given back
%                     as d / 255, both in single precision, as the
%                     command-line tool reads and writes a 0-1 PFM file.
%                     A uint8 or uint16 IMG with 'Range', 1 is refused
%                     (Orvanel:rangeOfInteger).
%     'OutputClass'   'double' (default): DIFFUSE is double. 'input':
%                     DIFFUSE has IMG's class. uint8 and uint16 are
%                     rounded to the nearest, halves up (127.5 gives 128),
%                     and clamped, as the command-line tool writes an 8-bit
%                     or 16-bit file (uint16: round(v * 257)); single
%                     holds the same values as the double result; double
%                     stays double.
%   Names and the OutputClass values take any case. A call in a loop can
%   be silent and leave no file:
%     diffuse = Orvanel(img, 'Trace', false, 'Messages', false, 'SpecularFree', '');
%
%   The removal works on chromaticity. It builds a specular-free reference
%   image, then over a falling series of 51 thresholds finds pixels whose
%   local change in intensity disagrees with the reference and reconciles
%   them with their neighbours by taking away an achromatic (white) amount.
%
%   Input
%     IMG must be a real, full array of class double, single, uint8 or
%     uint16 (not another integer class, logical, char, cell, struct,
%     sparse or complex), of size M-by-N-by-3 with M >= 1 and N >= 1, and
%     with at most 2147483647 values in all (M*N*3). An M-by-N-by-3-by-1
%     array is M-by-N-by-3 and is accepted. Each class is brought to the
%     0-255 scale the removal works on:
%       uint8    as it is: exactly ORVANEL(double(IMG))
%       uint16   v / 257, divided in single precision; that is
%                double(IMG) / 257 rounded to single, for every value
%       single   as it is
%       double   rounded to single (see Precision); the values are meant
%                to lie on 0-255: give a 0-1 image (im2double) with
%                'Range', 1, which multiplies by 255 in single precision
%
%   Precision
%     Every value is rounded to the nearest single-precision number on
%     entry and all the arithmetic is single precision, so DIFFUSE holds
%     single-precision values exactly (as doubles). Results are reproducible
%     bit for bit across machines and compilers. An image with fewer than
%     three rows or three columns has no interior pixel to work on and comes
%     back unchanged apart from that rounding: DIFFUSE is
%     double(single(IMG)). With 'Range', 1 it is
%     double(single(IMG) * 255 / 255), each step in single precision,
%     which can differ from single(IMG) in the last bit.
%
%   Side effects of every call (unless the options turn them off)
%     - The specular-free reference image is written to the file
%       "specular_free.ppm" (binary 8-bit PPM, M rows of N pixels) in the
%       current folder, or to the 'SpecularFree' file, replacing any file of
%       that name: it is written in full to a temporary file beside it and
%       renamed over the name. The default name replaces whatever has it
%       (a link is not written through), and a folder where it cannot be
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
%   Warning
%     Orvanel:allDark  every pixel of IMG is dark (all three channels below
%                      10), so nothing was removed and DIFFUSE is IMG
%                      itself. The usual cause is an image on a 0-1 scale
%                      (im2double); Orvanel expects 0-255 unless 'Range', 1
%                      says 0-1. Turn it off with
%                      warning('off', 'Orvanel:allDark'); 'Messages' does
%                      not silence it.
%
%   Errors
%     A bad argument is refused before any message is printed and before
%     any file is written. The identifiers:
%       Orvanel:nrhs         no input
%       Orvanel:nlhs         more than one output requested
%       Orvanel:notDouble    IMG is not of class double, single, uint8 or
%                            uint16
%       Orvanel:sparse       IMG is a sparse matrix
%       Orvanel:complex      IMG is complex
%       Orvanel:notRGB       IMG is not M-by-N-by-3 (a matrix, M-by-N-by-4,
%                            M-by-N-by-3-by-2, ...)
%       Orvanel:empty        M or N is zero
%       Orvanel:tooLarge     M*N*3 exceeds 2147483647
%       Orvanel:unknownOption  an option name that is not a char vector,
%                            or names no option
%       Orvanel:missingValue an option name without a value after it
%       Orvanel:optionValue  a value of the wrong type or range: Threads
%                            a whole number >= 0, Trace and Messages true
%                            or false (or 1 or 0), SpecularFree a char
%                            row vector (or ''), Range 1 or 255,
%                            OutputClass 'double' or 'input'
%       Orvanel:rangeOfInteger  'Range', 1 with a uint8 or uint16 IMG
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
%   Examples
%     img = imread('photo.png');            % uint8, 0-255
%     diffuse = Orvanel(img);
%     imshow(uint8(diffuse))
%
%     d8 = Orvanel(img, 'OutputClass', 'input');   % uint8, as the tool rounds
%     d1 = Orvanel(im2double(img), 'Range', 1);    % double, on 0-1
%
%     for k = 1:numel(files)                % silent, no file left behind
%       d = Orvanel(imread(files{k}), 'Trace', false, 'Messages', false, ...
%                   'SpecularFree', '', 'OutputClass', 'input');
%       imwrite(d, ['diffuse_' files{k}]);
%     end
%
%   Orvanel is a compiled MEX function; this file holds only its help.
%   Build it with build_orvanel (MATLAB or Octave), or install the Octave
%   package orvanel and run "pkg load orvanel".
