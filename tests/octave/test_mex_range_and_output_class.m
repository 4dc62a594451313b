function test_mex_range_and_output_class()
% The values in and out: 'Range', 1 for a 0-1 image and 'OutputClass',
% held to the command-line tool's bits on the same values.
%  - 'Range', 1: a double or single image is single(v) * 255 on entry and
%    the result d / 255, in single precision: the tool's result for the
%    same values in a 0-1 PFM file (its default --float-range 1), bit for
%    bit, NaN, infinities and values beyond 0-1 included. On an image with
%    no inner pixel, where nothing changes, the two steps show alone.
%  - 'OutputClass', 'input': uint8 and uint16 are the tool's 8-bit and
%    16-bit files of the same image (rounded halves up, as uint8() and
%    uint16() round), on a crop of a real photo whose result holds
%    hundreds of exact halves; single is single(the double result).
%  - The all-dark warning with 'Range', 1 says the scale it read.
  addpath(orvanel_env('MEX_DIR'));
  [~, cleanup] = orvanel_scratch();
  failures = {};
  quiet = {'Trace', false, 'Messages', false, 'SpecularFree', ''};

  % 'Range', 1 against the tool's PFM path.
  unit = orvanel_highlight_image(23, 31, 2) / 255;
  unit(4, 9, :) = reshape([1.25 0.5 0.75], 1, 1, 3);   % beyond 1
  unit(7, 3, :) = reshape([-0.01 0.2 0.3], 1, 1, 3);   % below 0
  unit(12, 20, :) = reshape([NaN 0.4 0.4], 1, 1, 3);
  unit(15, 25, 2) = Inf;
  write_pfm('unit.pfm', single(unit));
  run_tool('unit.pfm', 'tool.pfm');
  tool = read_pfm('tool.pfm');
  from_double = run_quiet(unit, [quiet, {'Range', 1}]);
  from_single = run_quiet(single(unit), [quiet, {'range', 1, 'OutputClass', 'input'}]);
  failures = orvanel_expect(failures, isa(from_double, 'double') && isequal(orvanel_bits(from_double), orvanel_bits(double(tool))), ...
                            'Range 1, double: differs from the tool''s 0-1 PFM result');
  failures = orvanel_expect(failures, isa(from_single, 'single') && isequal(typecast(from_single(:), 'uint32'), typecast(tool(:), 'uint32')), ...
                            'Range 1, single as input: differs from the tool''s 0-1 PFM result');
  % Not vacuous: the removal changed it, and the 0-255 call of the same
  % values gives the same result times 255.
  failures = orvanel_expect(failures, nnz(from_double ~= double(single(unit))) > 100, 'Range 1: the removal changed nothing');
  on255 = run_quiet(double(single(unit) * single(255)), quiet);
  failures = orvanel_expect(failures, isequal(orvanel_bits(from_double), orvanel_bits(double(single(on255) / single(255)))), ...
                            'Range 1: not the 0-255 result divided by 255 in single precision');

  % No inner pixel: nothing changes, so only the two conversions show.
  % Values where single(v) * 255 / 255 is not single(v) are among them.
  % (About one value in 250 on 0-1 is such a value.)
  rand('twister', 5);
  thin = rand(2, 400, 3);
  back = run_quiet(thin, [quiet, {'Range', 1}]);
  expected = double((single(thin) * single(255)) / single(255));
  failures = orvanel_expect(failures, isequal(orvanel_bits(back), orvanel_bits(expected)), ...
                            'Range 1, 2x400: not single(v) * 255 / 255 in single precision');
  failures = orvanel_expect(failures, any(expected(:) ~= double(single(thin(:)))), ...
                            'fixture: single(v) * 255 / 255 is single(v) for every value tried');
  failures = orvanel_expect(failures, isequal(run_quiet(thin, [quiet, {'Range', 255}]), double(single(thin))), ...
                            'Range 255 (the default) given: not the image itself');

  % 'OutputClass' on a crop of a real photo, against the tool's PPM files.
  photo = imread(fullfile(orvanel_env('SOURCE_DIR'), 'bench', 'photos', 'ihc.png'));
  crop = photo(257:384, 1:128, :);
  % 16-bit values that are not multiples of 257 in the top half; the
  % bottom half, the 8-bit values widened, keeps the exact halves there.
  wide = uint16(crop) * 257;
  wide(1:64, :, :) = wide(1:64, :, :) + uint16(mod(reshape(0:64 * 128 * 3 - 1, 64, 128, 3), 257));
  write_ppm('crop8.ppm', crop);
  write_ppm('crop16.ppm', wide);
  run_tool('crop8.ppm', 'tool8.ppm');
  run_tool('crop16.ppm', 'tool16.ppm');
  d8 = run_quiet(crop, quiet);
  d16 = run_quiet(wide, quiet);
  failures = orvanel_expect(failures, nnz(mod(d8, 1) == 0.5) > 100 && nnz(mod(d16 * 257, 1) == 0.5) > 0, ...
                            'fixture: %d exact halves in the 8-bit result, %d in the 16-bit one', ...
                            nnz(mod(d8, 1) == 0.5), nnz(mod(d16 * 257, 1) == 0.5));
  % class, image, the double result, what 'input' must give
  cases = {
    'uint8',  crop,                d8,                             read_ppm('tool8.ppm')
    'uint16', wide,                d16,                            read_ppm('tool16.ppm')
    'single', single(crop) + 0.25, run_quiet(single(crop) + 0.25, quiet), []
    'double', double(crop) / 3,    run_quiet(double(crop) / 3, quiet),    []
  };
  for i = 1:rows(cases)
    [cls, input, as_double, tool_file] = cases{i, :};
    for value = {'input', 'Input', 'INPUT'}
      got = run_quiet(input, [quiet, {'OutputClass', value{1}}]);
      failures = orvanel_expect(failures, strcmp(class(got), cls) && isequal(size(got), size(input)), ...
                                '%s, ''%s'': a %s %s result', cls, value{1}, mat2str(size(got)), class(got));
    end
    failures = orvanel_expect(failures, isequal(got, cast(as_double * (1 + 256 * strcmp(cls, 'uint16')), cls)), ...
                              '%s: not the double result converted as %s() converts it', cls, cls);
    if ~isempty(tool_file)
      failures = orvanel_expect(failures, isequal(got, tool_file), '%s: differs from the tool''s file', cls);
    end
    got = run_quiet(input, [quiet, {'OutputClass', 'double'}]);
    failures = orvanel_expect(failures, isequal(orvanel_bits(got), orvanel_bits(as_double)), ...
                              '%s, ''double'': not the default result', cls);
  end

  % The all-dark warning says which scale it read the image on.
  dark_unit = mod(reshape(0:numel(unit) - 1, size(unit)), 10) / 255;
  % what, image, options, whether it warns
  warn_cases = {
    '0-1 with Range 1',        unit,           {'Range', 1}, false
    'dark 0-1 with Range 1',   dark_unit,      {'Range', 1}, true
    'dark 0-1, single',        single(dark_unit), {'Range', 1}, true
  };
  for i = 1:rows(warn_cases)
    [what, input, options, warns] = warn_cases{i, :};
    lastwarn('', '');
    run_quiet(input, [quiet, options]);
    [msg, id] = lastwarn();
    if warns
      failures = orvanel_expect(failures, strcmp(id, 'Orvanel:allDark') && ~isempty(strfind(msg, '10/255')) ...
                                && ~isempty(strfind(msg, '''Range'', 1')), '%s: warning "%s" (%s)', what, msg, id);
    else
      failures = orvanel_expect(failures, isempty(id), '%s: warned "%s"', what, msg);
    end
  end
  orvanel_report(failures);
end

function diffuse = run_quiet(img, options)
  evalc('diffuse = Orvanel(img, options{:});');
end

function run_tool(in, out)
  [status, output] = system(sprintf('"%s" -q "%s" "%s"', orvanel_env('TOOL'), in, out));
  if status ~= 0
    error('orvanel_test:tool', 'the tool failed on %s (%d): %s', in, status, output);
  end
end

% Binary PPM (P6): rows from the top, interleaved, 16-bit samples big-endian.
function write_ppm(file, img)
  [M, N, ~] = size(img);
  fid = fopen(file, 'wb');
  fprintf(fid, 'P6\n%d %d\n%d\n', N, M, double(intmax(class(img))));
  fwrite(fid, permute(img, [3 2 1]), class(img), 0, 'ieee-be');
  fclose(fid);
end

function img = read_ppm(file)
  fid = fopen(file, 'rb');
  header = {fgetl(fid), fgetl(fid), fgetl(fid)};
  size_text = sscanf(header{2}, '%d %d');
  cls = 'uint8';
  if str2double(header{3}) == 65535
    cls = 'uint16';
  end
  data = fread(fid, Inf, [cls '=>' cls], 0, 'ieee-be');
  fclose(fid);
  img = permute(reshape(data, 3, size_text(1), size_text(2)), [3 2 1]);
end

% Colour PFM, little-endian (scale -1), rows from the bottom.
function write_pfm(file, img)
  [M, N, ~] = size(img);
  fid = fopen(file, 'wb');
  fprintf(fid, 'PF\n%d %d\n-1.0\n', N, M);
  fwrite(fid, permute(flipud(img), [3 2 1]), 'single', 0, 'ieee-le');
  fclose(fid);
end

function img = read_pfm(file)
  fid = fopen(file, 'rb');
  header = {fgetl(fid), fgetl(fid), fgetl(fid)};
  size_text = sscanf(header{2}, '%d %d');
  data = fread(fid, Inf, 'single=>single', 0, 'ieee-le');
  fclose(fid);
  img = flipud(permute(reshape(data, 3, size_text(1), size_text(2)), [3 2 1]));
end
