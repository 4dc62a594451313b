function test_mex_classes_and_options()
% Images as imread gives them, and the name-value options.
%  - uint8 is taken exactly as double(img), single as it is, and uint16 as
%    v / 257 rounded to single precision (the division the command-line
%    tool and the Python binding make of a 16-bit sample): each gives bit
%    for bit the result of the double image holding those values, and the
%    same specular_free.ppm. The result is a double array on 0-255.
%  - Threads never changes the result; SpecularFree writes the same bytes
%    under another name, or no file at all; option names take any case.
%  - An image whose pixels are all dark (a 0-1 image) comes back as it is
%    with the warning Orvanel:allDark, which says what scale is expected;
%    one pixel above the dark limit is enough to silence it.
  addpath(orvanel_env('MEX_DIR'));
  [folder, cleanup] = orvanel_scratch();
  failures = {};
  quiet = {'Trace', false, 'Messages', false};

  img = orvanel_highlight_image(9, 13, 2);
  [expected8, ppm8] = run_quiet(double(uint8(img)), quiet);
  failures = orvanel_expect(failures, ~isequal(orvanel_bits(expected8), orvanel_bits(double(uint8(img)))), ...
                            'fixture: the uint8 image has no pixel the removal changes');
  wide = uint16(round(img * 257 + mod(reshape(1:numel(img), size(img)), 200)));
  as_single = single(wide) / single(257);
  [expected16, ppm16] = run_quiet(double(as_single), quiet);
  [expected_single, ppm_single] = run_quiet(double(single(img + 0.3)), quiet);

  % class, image, expected result, expected specular_free.ppm
  cases = {
    'uint8',  uint8(img),        expected8,       ppm8
    'uint16', wide,              expected16,      ppm16
    'single', single(img + 0.3), expected_single, ppm_single
  };
  for i = 1:rows(cases)
    [cls, input, expected, ppm] = cases{i, :};
    [diffuse, written] = run_quiet(input, quiet);
    failures = orvanel_expect(failures, isa(diffuse, 'double') && isequal(size(diffuse), size(img)), ...
                              '%s: result of class %s, size %s', cls, class(diffuse), mat2str(size(diffuse)));
    failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                              '%s: differs from the double image of the same values', cls);
    failures = orvanel_expect(failures, isequal(written, ppm), '%s: specular_free.ppm differs', cls);
  end
  % What the help promises for uint16: v / 257 in single precision is
  % double(img) / 257 rounded to single, for every 16-bit value.
  v = uint16(0:65535);
  failures = orvanel_expect(failures, isequal(single(v) / single(257), single(double(v) / 257)), ...
                            'uint16: single(v)/257 is not double(v)/257 rounded to single for every v');

  % Threads: the same bits on any number of threads.
  big = orvanel_highlight_image(40, 57, 1);
  [reference, ~] = run_quiet(big, quiet);
  for n = [1 2 3 8]
    [diffuse, ~] = run_quiet(big, [quiet, {'Threads', n}]);
    failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(reference)), ...
                              'Threads %d: a different result', n);
  end

  % SpecularFree: another name gets the bytes the default name gets, and
  % the default name nothing; '' writes no file; a folder that does not
  % exist is skipped as the default file's is, without changing the result.
  [~, ppm] = run_quiet(big, quiet);
  mkdir('sub');
  evalc('diffuse = Orvanel(big, ''specularfree'', fullfile(''sub'', ''other.ppm''), quiet{:});');
  failures = orvanel_expect(failures, isequal(orvanel_read_bytes(fullfile('sub', 'other.ppm')), ppm) ...
                            && ~exist('specular_free.ppm', 'file') && isequal(orvanel_bits(diffuse), orvanel_bits(reference)), ...
                            'SpecularFree sub/other.ppm: not the default file''s bytes under that name alone');
  failures = orvanel_expect(failures, numel(dir('sub')) == 3, 'SpecularFree sub/other.ppm: left a temporary file');
  for name = {'', fullfile('missing', 'x.ppm')}
    evalc('diffuse = Orvanel(big, ''SpecularFree'', name{1}, quiet{:});');
    listing = dir(folder);
    failures = orvanel_expect(failures, numel(listing) == 3 && isequal(orvanel_bits(diffuse), orvanel_bits(reference)), ...
                              'SpecularFree "%s": wrote a file or changed the result', name{1});
  end

  % The all-dark warning: on a 0-1 image, and on a uint8 image of dark
  % values; not on the same image with one pixel just above the limit.
  unit = double(uint8(img)) / 255;
  dark8 = uint8(mod(reshape(0:numel(img) - 1, size(img)), 10));
  lit = dark8;
  lit(5, 7, 2) = 10;
  % what, image, whether it warns
  warn_cases = {
    '0-1 double',          unit,   true
    '0-1 single',          single(unit), true
    'uint8, all below 10', dark8,  true
    'one channel at 10',   lit,    false
    'highlight image',     img,    false
  };
  for i = 1:rows(warn_cases)
    [what, input, warns] = warn_cases{i, :};
    lastwarn('', '');
    evalc('diffuse = Orvanel(input, quiet{:}, ''SpecularFree'', '''');');
    [msg, id] = lastwarn();
    if warns
      failures = orvanel_expect(failures, strcmp(id, 'Orvanel:allDark') && ~isempty(strfind(msg, '0-1')) ...
                                && ~isempty(strfind(msg, '0-255')), '%s: warning "%s" (%s)', what, msg, id);
      failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(double(single(input)))), ...
                                '%s: the result is not the image itself', what);
    else
      failures = orvanel_expect(failures, isempty(id), '%s: warned "%s"', what, msg);
    end
  end
  % Made an error by the caller, the warning leaves the call without an
  % output, and the session goes on.
  warning('error', 'Orvanel:allDark');
  err = [];
  try
    evalc('diffuse = Orvanel(unit, quiet{:}, ''SpecularFree'', '''');');
  catch err
  end
  warning('on', 'Orvanel:allDark');
  failures = orvanel_expect(failures, ~isempty(err) && strcmp(err.identifier, 'Orvanel:allDark'), ...
                            'warning as error: not raised as Orvanel:allDark');
  [diffuse, ~] = run_quiet(big, quiet);
  failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(reference)), ...
                            'after the warning as error: a different result');
  orvanel_report(failures);
end

function [diffuse, ppm] = run_quiet(img, options)
% Orvanel(IMG, OPTIONS{:}) and the specular_free.ppm it wrote (deleted).
  evalc('diffuse = Orvanel(img, options{:});');
  ppm = orvanel_read_bytes('specular_free.ppm');
  delete('specular_free.ppm');
end
